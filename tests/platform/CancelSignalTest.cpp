/*
 * Checks that waiting on two cancel signals with one deadline gives true once either has fired and
 * false when the deadline passes first. One test fires from a second thread during the wait and
 * times it; the other passes a deadline already gone, so it needs no thread.
 */
#include "VEQTandrel/platform/CancelSignal.h"

#include <gtest/gtest.h>

#include <thread>

namespace veq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelSignal, WaitingForEitherEndsWithWhicheverFiresOrTheDeadline) {
    const struct {
        const char* name;
        bool fireFirst;
        bool fireSecond;
        bool fired;
    } cases[] = {
        {"first", true, false, true},
        {"second", false, true, true},
        {"both", true, true, true},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CancelSignal first;
        platform::CancelSignal second;
        // Fired from another thread while the wait is under way.
        std::thread firing([&] {
            std::this_thread::sleep_for(20ms);
            if (c.fireFirst) first.fire();
            if (c.fireSecond) second.fire();
        });
        const auto start = Clock::now();
        // Firing cases get 30 s, well above the 10 s bound below, so a wait that slept until its
        // deadline would fail; the silent case waits out its 200 ms.
        const auto deadline = start + (c.fired ? 30s : 200ms);
        EXPECT_EQ(platform::waitForEither(first, second, deadline), c.fired);
        if (c.fired)
            EXPECT_LT(Clock::now() - start, 10s) << "woke when the signal fired, not at the deadline";
        else
            EXPECT_GE(Clock::now(), deadline);
        firing.join();
    }
}

TEST(CancelSignal, AlreadyFiredOrPastDeadlineReturnsAtOnce) {
    platform::CancelSignal first;
    platform::CancelSignal second;
    EXPECT_FALSE(platform::waitForEither(first, second, Clock::now() - 1s));
    second.fire();
    // A fired signal wins over a deadline one second past.
    EXPECT_TRUE(platform::waitForEither(first, second, Clock::now() - 1s));
}

} // namespace

} // namespace veq
