#pragma once

#include "VEQTandrel/platform/CancelSignal.h"

#include <memory>
#include <thread>

namespace veq {

namespace platform {
class SignalPipe;
}

// Ends a built-in test run that is interrupted (SIGINT from the terminal's Ctrl+C, SIGTERM, or SIGHUP
// when the terminal goes) the way its own end would: its outside programs are killed, its temporary
// directories removed, and the process exits with status 130 (as for Ctrl+C) at once, from a thread
// of its own, whatever the run is waiting for. While the object lives those signals do only this.
class RunInterruption {
public:
    static constexpr int kExitStatus = 130;

    // Without a way to catch the signals (another part of the process does), they keep their
    // default action.
    RunInterruption();
    ~RunInterruption();
    RunInterruption(const RunInterruption&) = delete;
    RunInterruption& operator=(const RunInterruption&) = delete;

private:
    void watch();

    std::unique_ptr<platform::SignalPipe> pipe_;
    platform::CancelSignal finished_;
    std::thread watcher_;
};

} // namespace veq
