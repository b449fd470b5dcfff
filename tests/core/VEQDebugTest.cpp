// Log lines held back while a question waits on the terminal.

#include "VEQTandrel/core/VEQDebug.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace veq {
namespace {

using veqtest::LogCapture;

// Brackets, twelve characters of time and the blank make 15 bytes; both the held-bytes bound and
// the sink test below rely on it.
constexpr std::size_t kStampBytes = 15; // "[HH:mm:ss.SSS] "

std::string notKeptLine(std::size_t count) { return "（等待期间另有 " + std::to_string(count) + " 条记录未写出）"; }

// Each case logs while a holder exists, lets it end and then splits the output into kept lines and
// the closing notice. The two together must account for exactly the lines sent.
TEST(VEQDebugLinesHeldTest, LinesWaitWithinTheBoundsAndTheRestAreCounted) {
    // The last case fills the byte bound with its text alone, so adding the stamp puts it over: no
    // line is kept and only the notice is written.
    const struct {
        const char* why;
        std::size_t lines;
        std::size_t bytesEach;
    } cases[] = {
        {"a few lines", 3, 10},
        {"more lines than kept", VEQDebug::kMaxHeldLines + 5, 10},
        {"more bytes than kept", 200, 1000},
        {"one line larger than the bound", 1, VEQDebug::kMaxHeldBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        std::vector<std::string> sent;
        {
            const VEQDebug::LinesHeld held;
            for (std::size_t i = 0; i < c.lines; ++i) {
                auto text = std::to_string(i) + ":";
                // Padding gives all lines of a case one size, so the byte bound can be checked by
                // multiplication, while the leading number keeps them distinct.
                text.resize(c.bytesEach, 'x');
                VEQDebug::log(text);
                sent.push_back(text);
            }
            EXPECT_TRUE(log.lines().empty()) << "nothing is written while held";
        }
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        std::size_t notKept = 0;
        if (lines.back().starts_with("（等待期间另有 ")) {
            // One output line is the notice itself, so it is taken off before counting what was
            // kept.
            notKept = sent.size() - (lines.size() - 1);
            EXPECT_EQ(lines.back(), notKeptLine(notKept));
            lines.pop_back();
            EXPECT_GT(notKept, 0u);
        }
        EXPECT_EQ(lines.size() + notKept, sent.size());
        // The first lines are kept, in order, as far as the bounds allow.
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), sent.begin()));
        EXPECT_LE(lines.size(), VEQDebug::kMaxHeldLines);
        // The stamp counts towards the bound: a 1000-byte text uses 1015 bytes.
        EXPECT_LE(lines.size() * (kStampBytes + c.bytesEach), VEQDebug::kMaxHeldBytes);
        if (notKept > 0) {
            // Dropping is justified only when the line bound is reached or one more line of this
            // size would pass the byte bound.
            EXPECT_TRUE(lines.size() == VEQDebug::kMaxHeldLines ||
                        (lines.size() + 1) * (kStampBytes + c.bytesEach) > VEQDebug::kMaxHeldBytes)
                << "a line was dropped that would have fitted";
        }
    }
}

// Holders are counted across threads: ending the first must not release the lines while the second
// is alive. The promises fix that order without sleeping.
TEST(VEQDebugLinesHeldTest, LinesWaitUntilTheLastHolderOnAnyThreadEnds) {
    LogCapture log;
    auto first = std::make_unique<VEQDebug::LinesHeld>();
    std::promise<void> secondHeld;
    std::promise<void> releaseSecond;
    auto second = std::async(std::launch::async, [&] {
        const VEQDebug::LinesHeld held;
        secondHeld.set_value();
        releaseSecond.get_future().wait();
    });
    // Waiting here guarantees that the second holder exists before the first is reset.
    secondHeld.get_future().wait();
    VEQDebug::log("during both");
    first.reset();
    VEQDebug::log("during the second");
    EXPECT_TRUE(log.lines().empty());
    releaseSecond.set_value();
    // The future becomes ready only after the lambda's locals are destroyed, so the second holder
    // has ended before the next line is logged.
    second.get();
    VEQDebug::log("after");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"during both", "during the second", "after"}));
}

// A line that comes while the waiting ones are being written (here: from the very sink they are
// written to) must not overtake them.
TEST(VEQDebugLinesHeldTest, ALineLoggedWhileTheWaitingOnesAreWrittenComesAfterThem) {
    std::mutex mutex;
    std::vector<std::string> lines;
    VEQDebug::setSinkForTesting([&](std::string_view line) {
        const std::string text(line.substr(kStampBytes));
        {
            // The lock covers only the push. Logging from the sink may call the sink again on the
            // same thread, and a std::mutex must not be locked twice by one thread.
            std::lock_guard lock(mutex);
            lines.push_back(text);
        }
        if (text == "held 1") VEQDebug::log("newcomer");
    });
    {
        const VEQDebug::LinesHeld held;
        VEQDebug::log("held 1");
        VEQDebug::log("held 2");
    }
    // The sink captures local variables by reference, so it is removed before they go out of
    // scope.
    VEQDebug::setSinkForTesting({});
    EXPECT_EQ(lines, (std::vector<std::string>{"held 1", "held 2", "newcomer"}));
}

} // namespace
} // namespace veq
