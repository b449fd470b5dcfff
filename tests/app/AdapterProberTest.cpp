/*
 * Tests passes that probe a list of adapters on other threads and wait for them only up to a
 * deadline. An answer in time is in lastProbe() when the pass returns; a late one is posted to the
 * main loop and lands when the loop runs. Clock and loop are both moved by hand, so holding a
 * probe, running a pass, releasing the probe and running the loop follow a set order.
 */
#include "VEQTandrel/app/AdapterProber.h"

#include "AppTestSupport.h"
#include "support/ManualClock.h"
#include "support/ManualMainLoop.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

using namespace std::chrono_literals;
using veqtest::ScriptedAdapter;

const ProbeResult kOnline{AdapterHealth::online, {"read", "artifact"}, "发现 2 个会话"};
const ProbeResult kOffline{AdapterHealth::offline, {}, "未找到"};

class AdapterProberTest : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<AgentAdapter>> adapters() const { return {slow, quick}; }
    // The first pass, whose deadline passes while it waits for the held probe once the quick one
    // has answered.
    void runFirstPassPastItsDeadline() {
        // Time moves only after quick's thread has ended, and so after it handed over its answer.
        // Moving it earlier could make both adapters late.
        clock.advanceWhileWaiting(
            kDeadline, [&] { prober.runPass(adapters()); }, [&] { return quick->probingThreadsEnded() == 1; });
    }

    static constexpr std::chrono::milliseconds kDeadline{200};
    veqtest::ManualClock clock;
    veqtest::ManualMainLoop loop;
    std::shared_ptr<ScriptedAdapter> slow = std::make_shared<ScriptedAdapter>("slow", kOnline);
    std::shared_ptr<ScriptedAdapter> quick = std::make_shared<ScriptedAdapter>("quick", kOffline);
    AdapterProber prober{loop, kDeadline, clock.clock()};
};

// The message follows the brackets after a space even when it is empty, hence the trailing space
// in the last case.
TEST(AdapterProberLine, CapabilitiesAreQuotedAndCommaSeparated) {
    const struct {
        ProbeResult result;
        const char* line;
    } cases[] = {
        {kOnline, R"(probe krh: online caps=["read", "artifact"] 发现 2 个会话)"},
        {{AdapterHealth::needsLogin, {"read"}, "请登录"}, R"(probe krh: needs_login caps=["read"] 请登录)"},
        {{AdapterHealth::error, {}, ""}, "probe krh: error caps=[] "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdapterProber::probeLine("krh", c.result), c.line);
}

TEST_F(AdapterProberTest, AHangingProbeIsLeftBehindAndItsResultLandsLater) {
    veqtest::LogCapture log;
    slow->hold();
    runFirstPassPastItsDeadline();
    // The lines follow the order of the adapter list, so slow comes first although quick answered
    // first.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"probe slow: 200 毫秒内未完成，结果到达后再记录",
                                                     "probe quick: offline caps=[] 未找到"}));
    EXPECT_FALSE(prober.lastProbe().contains("slow"));
    EXPECT_EQ(prober.lastProbe().at("quick").health, AdapterHealth::offline);

    // The next pass does not pile a second probe onto the one still out, nor wait for it.
    prober.runPass(adapters());
    EXPECT_TRUE(log.contains("probe slow: 上一次探测仍未结束，本轮跳过"));
    EXPECT_EQ(slow->probes(), 1);
    EXPECT_EQ(quick->probes(), 2);

    slow->release();
    ASSERT_TRUE(loop.runUntil([&] { return prober.lastProbe().contains("slow"); }));
    EXPECT_EQ(prober.lastProbe().at("slow").health, AdapterHealth::online);
    EXPECT_EQ(log.lines().back(), R"(probe slow: online caps=["read", "artifact"] 发现 2 个会话)");
}

TEST_F(AdapterProberTest, ALateResultNeverReplacesANewerPasssAnswer) {
    slow->hold();
    runFirstPassPastItsDeadline();
    slow->release();
    // The late online answer waits in the loop while a newer pass gets its own.
    ASSERT_TRUE(loop.waitForPosted());
    // Changed only now because a held probe reads the result once it is released. Set sooner, the
    // late answer could itself be offline and the test would prove nothing.
    slow->setResult(kOffline);
    prober.runPass(adapters());
    EXPECT_EQ(prober.lastProbe().at("slow").health, AdapterHealth::offline);
    // Delivers the old online answer, which must be dropped.
    loop.runPending();
    EXPECT_EQ(prober.lastProbe().at("slow").health, AdapterHealth::offline);
}

TEST_F(AdapterProberTest, EachPassReplacesTheResultsOfTheOneBefore) {
    prober.runPass(adapters());
    EXPECT_EQ(prober.lastProbe().size(), 2u);
    // An adapter left out of a pass loses its entry, so nothing carries over from the pass before.
    prober.runPass({quick});
    EXPECT_FALSE(prober.lastProbe().contains("slow"));
    EXPECT_EQ(prober.lastProbe().size(), 1u);
}

} // namespace

} // namespace veq
