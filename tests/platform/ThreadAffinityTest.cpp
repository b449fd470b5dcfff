/*
 * Checks that an affinity belongs to the thread that made it, that binding moves it, and that
 * breaking the rule aborts where checks are compiled in. Each helper thread is joined at once, so
 * its result can be read without a race.
 */
#include "VEQTandrel/platform/ThreadAffinity.h"

#include <gtest/gtest.h>

#include <thread>

namespace veq {

namespace {

using platform::ThreadAffinity;

void checkedOn(const ThreadAffinity& affinity) { VEQ_ASSERT_THREAD(affinity.onOwnerThread(), "test: owner only"); }

TEST(ThreadAffinity, TheMakingThreadOwnsItUntilAnotherBindsIt) {
    ThreadAffinity affinity;
    EXPECT_TRUE(affinity.onOwnerThread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = affinity.onOwnerThread(); }).join();
    EXPECT_FALSE(elsewhere);
    std::thread([&] { affinity.bindToCurrentThread(); }).join();
    // The owner is now a thread that has already ended, so even the maker is refused.
    EXPECT_FALSE(affinity.onOwnerThread());
}

TEST(ThreadAffinity, ACallFromAnotherThreadAbortsNamingTheRuleInDebugBuilds) {
    const ThreadAffinity affinity;
    checkedOn(affinity); // the owner passes
    const auto fromAnotherThread = [&] { std::thread([&] { checkedOn(affinity); }).join(); };
    if constexpr (platform::kCheckThreadRules) {
        // This style runs the test again in a fresh process instead of only forking, which suits a
        // statement that starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(fromAnotherThread(), "违反线程规则: test: owner only");
    } else {
        fromAnotherThread(); // checks are left out of release builds
    }
}

} // namespace

} // namespace veq
