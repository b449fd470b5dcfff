#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <csignal>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace veq {

namespace platform {

// Turns the chosen signals into bytes on a pipe, so that an event loop or a thread of its own can
// act on them as ordinary input instead of inside a signal handler, where almost nothing is safe.
// The handler only writes the signal's number; whichever thread the signal lands on, it reaches the
// pipe. One instance per process at a time; while it lives those signals no longer end the process.
class SignalPipe {
public:
    // Catches the signals `numbers` from now on; absent when another instance lives or the pipe cannot be made.
    static std::unique_ptr<SignalPipe> open(std::initializer_list<int> numbers);
    // Gives the signals back their earlier handling.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Readable while a caught signal waits to be taken.
    int readFd() const { return readEnd_.get(); }
    // The next signal caught; absent when none waits. Never blocks.
    std::optional<int> take();

private:
    SignalPipe(UniqueFd readEnd, UniqueFd writeEnd);

    struct Installed {
        int signal;
        struct sigaction previous;
    };

    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    std::vector<Installed> installed_;
};

} // namespace platform

} // namespace veq
