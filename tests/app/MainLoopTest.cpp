/*
 * Exercises the Asio main loop with real one-millisecond timers. run() blocks the test until a
 * posted task calls stop().
 */
#include "VEQTandrel/app/MainLoop.h"

#include <gtest/gtest.h>

#include <thread>

namespace veq {

namespace {

TEST(AsioMainLoop, RunsPostedTasksAndRepeatsTimersUntilCancelled) {
    auto loop = makeAsioMainLoop();
    int ticks = 0;
    // Declared before scheduling so that the callback can reach the handle by reference and cancel
    // the timer from within its own tick.
    std::unique_ptr<MainLoop::Timer> timer;
    timer = loop->scheduleRepeating(std::chrono::milliseconds(1), [&] {
        if (++ticks == 3) {
            timer->cancel();
            // A last task proves the loop still runs after the cancel.
            loop->post([&] { loop->stop(); });
        }
    });
    // Posts from a second thread while the loop may already be running.
    std::thread other([&] { loop->post([] {}); });
    loop->run();
    other.join();
    EXPECT_EQ(ticks, 3);
}

TEST(AsioMainLoop, DestroyingTheHandleStopsTheTimer) {
    auto loop = makeAsioMainLoop();
    int ticks = 0;
    auto timer = loop->scheduleRepeating(std::chrono::milliseconds(1), [&] { ++ticks; });
    timer.reset();
    loop->post([&] { loop->stop(); });
    loop->run();
    EXPECT_EQ(ticks, 0);
}

} // namespace

} // namespace veq
