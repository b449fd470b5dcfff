// Lines about what a peer can repeat at will, written at most once per interval.

#include "VEQTandrel/core/ThrottledLog.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veq {
namespace {

using namespace std::chrono_literals;
using veqtest::LogCapture;

const SteadyClock::time_point kStart{};

TEST(ThrottledLogTest, AtMostOneLinePerIntervalAndTheNextSaysHowManyWereHeldBack) {
    LogCapture log;
    ThrottledLog throttled(10s);
    throttled.log("first", kStart);
    for (int i = 0; i < 500; ++i)
        throttled.log("flood", kStart + std::chrono::milliseconds(i));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"first"});
    throttled.log("later", kStart + 10s);
    throttled.log("again", kStart + 11s);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "later（此前另有 500 条同类记录未写出）"}));
}

// Pair requests are refused on several worker threads at once: one line gets out, and the next one
// counts every other exactly.
TEST(ThrottledLogTest, ThreadsLoggingAtOnceWriteOneLineAndLoseNoCount) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    LogCapture log;
    ThrottledLog throttled(ThrottledLog::kPeerRefusalInterval);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kLinesEach; ++i)
                throttled.log("refused", kStart);
        });
    for (auto& thread : threads)
        thread.join();
    throttled.log("after", kStart + ThrottledLog::kPeerRefusalInterval);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"refused", "after（此前另有 " + std::to_string(kThreads * kLinesEach - 1) +
                                                       " 条同类记录未写出）"}));
}

} // namespace
} // namespace veq
