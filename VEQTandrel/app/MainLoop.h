#pragma once

#include "VEQTandrel/VEQExport.h"

#include <chrono>
#include <functional>
#include <memory>

namespace veq {

// The main thread's loop: every TandrelApp method runs on it. Headless modes run an Asio loop; the
// window mode plugs its toolkit's event loop in here.
class VEQ_EXPORT MainLoop {
public:
    // A repeating timer; cancelling (or destroying) it stops further firings.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };

    virtual ~MainLoop() = default;

    // Runs `task` on the loop's thread soon; callable from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Calls `tick` on the loop's thread every `interval` until the timer is cancelled.
    virtual std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval,
                                                     std::function<void()> tick) = 0;
    // Runs until stop(); returns at once when already stopped.
    virtual void run() = 0;
    virtual void stop() = 0;
};

// The headless loop: an Asio io_context on the calling thread, kept alive until stop().
VEQ_EXPORT std::unique_ptr<MainLoop> makeAsioMainLoop();

} // namespace veq
