// Who gets a place when unauthenticated peers crowd the server: the per-address rate, the
// per-address and overall caps, and which connection makes room.

#include "VEQTandrel/server/ConnectionAdmission.h"

#include "VEQTandrel/server/AddressRateLimiter.h"

#include <gtest/gtest.h>

#include <set>

namespace veq {
namespace veqtest {
namespace {

using Verdict = ConnectionAdmission::Verdict;
using namespace std::chrono_literals;

// An arbitrary fixed instant. The tests hand the time in with each call, so nothing here sleeps or
// depends on the real clock.
const SteadyClock::time_point kStart{};

TEST(AddressRateLimiterTest, EachAddressHasItsOwnBurstThenRefills) {
    AddressRateLimiter rate(/*perSecond=*/2, /*burst=*/3, /*maxAddresses=*/16);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rate.allow("10.0.0.1", kStart)) << i;
    EXPECT_FALSE(rate.allow("10.0.0.1", kStart));
    EXPECT_TRUE(rate.allow("10.0.0.2", kStart)) << "another host is not held back";
    // At 2 per second one place returns every 500 ms, so at 499 ms there is not yet a whole one.
    // This refusal must cost nothing, or the call 1 ms later would fail.
    EXPECT_FALSE(rate.allow("10.0.0.1", kStart + 499ms));
    EXPECT_TRUE(rate.allow("10.0.0.1", kStart + 500ms));
    EXPECT_FALSE(rate.allow("10.0.0.1", kStart + 500ms));
    // A long pause refills no more than the burst.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rate.allow("10.0.0.1", kStart + 1h)) << i;
    // An hour at this rate would add 7200, yet the bucket holds no more than its burst of 3.
    EXPECT_FALSE(rate.allow("10.0.0.1", kStart + 1h));
}

TEST(AddressRateLimiterTest, TheTableStaysBoundedAndForgetsRefilledAddressesFirst) {
    // busy spends both of its 2 at the start, while a, b and c spend one each. That fills the
    // table of 4, so d can only get in if somebody is forgotten.
    AddressRateLimiter rate(/*perSecond=*/1, /*burst=*/2, /*maxAddresses=*/4);
    EXPECT_TRUE(rate.allow("busy", kStart));
    EXPECT_TRUE(rate.allow("busy", kStart));
    for (const char* address : {"a", "b", "c"})
        EXPECT_TRUE(rate.allow(address, kStart));
    // 1.5 s later a, b and c are full again and worth nothing; the busy address still owes.
    const auto later = kStart + 1500ms;
    EXPECT_TRUE(rate.allow("d", later));
    EXPECT_LE(rate.trackedAddresses(), 4u);
    // busy had 0 and gained 1.5 in 1.5 s, enough for one call but not for two.
    EXPECT_TRUE(rate.allow("busy", later));
    EXPECT_FALSE(rate.allow("busy", later)) << "a forgotten bucket would have started full";

    // The 5000 addresses arrive within 5 ms, far too soon for any to refill at 1 per second.
    // Forgetting refilled addresses cannot make room here, and the table must keep its bound all
    // the same.
    for (int i = 0; i < 5000; ++i)
        rate.allow("spray-" + std::to_string(i), later + std::chrono::microseconds(i));
    EXPECT_LE(rate.trackedAddresses(), 4u);
}

// The caps are staggered, 2 per address, 4 unauthenticated and 6 overall, so a test can reach one
// without touching the next. The rate is set so high that it plays no part unless a test lowers
// it.
ConnectionAdmission::Limits smallLimits() {
    ConnectionAdmission::Limits limits;
    limits.maxConnections = 6;
    limits.maxUnauthenticated = 4;
    limits.maxUnauthenticatedPerAddress = 2;
    limits.newConnectionsPerSecondPerAddress = 1000;
    limits.newConnectionBurstPerAddress = 1000;
    limits.maxTrackedAddresses = 64;
    return limits;
}

// The last argument of admit() tells whether a given connection may be displaced; this one allows
// it for all of them.
const auto kAnyone = [](ConnectionAdmission::Id) { return true; };

TEST(ConnectionAdmissionTest, AnAddressAtItsCapDisplacesItsOwnOldestNotAnotherHosts) {
    ConnectionAdmission admission(smallLimits());
    // b comes first and is the oldest of all, so a rule that simply displaced the oldest would hit
    // the wrong host. The arrival times are equal, which leaves the order of admission to decide
    // who is older.
    const auto other = admission.admit("b", kStart, kAnyone);
    const auto a1 = admission.admit("a", kStart, kAnyone);
    const auto a2 = admission.admit("a", kStart, kAnyone);
    // The third from a goes over its cap of 2, although with 3 connections the overall cap of 4 is
    // not reached.
    const auto a3 = admission.admit("a", kStart, kAnyone);
    ASSERT_EQ(a3.verdict, Verdict::admitted);
    EXPECT_EQ(a3.evicted, a1.id);
    EXPECT_EQ(a3.evictedAddress, "a");
    EXPECT_EQ(admission.unauthenticatedFrom("a"), 2u);
    EXPECT_EQ(admission.unauthenticatedFrom("b"), 1u);
    EXPECT_FALSE(a2.evicted);
    EXPECT_FALSE(other.evicted);
}

// Four addresses with one connection each stay below the cap per address, so the fifth can only
// run into the overall cap of 4.
TEST(ConnectionAdmissionTest, AtTheOverallCapTheOldestUnauthenticatedMakesRoom) {
    ConnectionAdmission admission(smallLimits());
    std::vector<ConnectionAdmission::Id> ids;
    for (const char* address : {"a", "b", "c", "d"})
        ids.push_back(admission.admit(address, kStart, kAnyone).id);
    const auto e = admission.admit("e", kStart, kAnyone);
    ASSERT_EQ(e.verdict, Verdict::admitted);
    EXPECT_EQ(e.evicted, ids[0]);
    EXPECT_EQ(admission.unauthenticated(), 4u);
    // The displaced connection stops counting inside admit() itself, before its socket has closed.
    EXPECT_EQ(admission.connections(), 4u);
    // The displaced connection's own close later is harmless.
    admission.removed(ids[0]);
    // The connection was already taken off the count when it was displaced; counting its close as
    // well would give 3.
    EXPECT_EQ(admission.connections(), 4u);
}

TEST(ConnectionAdmissionTest, AuthenticatedAndWaitingForTheUserAreNeverDisplaced) {
    ConnectionAdmission admission(smallLimits());
    std::vector<ConnectionAdmission::Id> ids;
    for (const char* address : {"a", "b", "c", "d"})
        ids.push_back(admission.admit(address, kStart, kAnyone).id);
    admission.authenticated(ids[0]);
    admission.authenticated(ids[1]);
    // ids[2] has a pair request out with the user.
    const std::set<ConnectionAdmission::Id> pairing{ids[2]};
    const auto notPairing = [&](ConnectionAdmission::Id id) { return !pairing.contains(id); };
    // With a and b authenticated, two unauthenticated places are taken. e and f bring that to 4
    // and the total to 6, so both caps are reached without displacing anybody.
    const auto e = admission.admit("e", kStart, notPairing);
    const auto f = admission.admit("f", kStart, notPairing);
    EXPECT_EQ(e.evicted, std::nullopt) << "two unauthenticated places were still free";
    EXPECT_EQ(f.evicted, std::nullopt);
    ASSERT_EQ(admission.connections(), 6u);
    const auto g = admission.admit("g", kStart, notPairing);
    // ids[2] is older but waits for the user, so the choice passes on to ids[3].
    EXPECT_EQ(g.evicted, ids[3]) << "the oldest that may be displaced";
    ASSERT_EQ(g.verdict, Verdict::admitted);

    // Every place held by phones or by the user's pair request: the newcomer is refused.
    for (auto id : {e.id, f.id, g.id})
        admission.authenticated(id);
    // Five connections are now authenticated and the sixth is the pending pair request. The
    // unauthenticated cap has room, but the total of 6 is reached and nobody may be displaced.
    const auto h = admission.admit("h", kStart, notPairing);
    EXPECT_EQ(h.verdict, Verdict::refusedFull);
    EXPECT_EQ(h.evicted, std::nullopt);
    EXPECT_EQ(admission.connections(), 6u);
}

TEST(ConnectionAdmissionTest, AnAddressWhoseOnlyPlacesWaitForTheUserIsRefused) {
    ConnectionAdmission admission(smallLimits());
    const auto a1 = admission.admit("a", kStart, kAnyone);
    const auto a2 = admission.admit("a", kStart, kAnyone);
    const auto none = [](ConnectionAdmission::Id) { return false; };
    // Two places are the cap for one address. With neither open to displacement the newcomer is
    // turned away, though the server as a whole has room.
    EXPECT_EQ(admission.admit("a", kStart, none).verdict, Verdict::refusedFull);
    admission.authenticated(a1.id);
    EXPECT_EQ(admission.admit("a", kStart, none).verdict, Verdict::admitted) << "an authenticated one frees its place";
    admission.removed(a2.id);
    // a1 no longer counts as unauthenticated and a2 is gone, which leaves the connection admitted
    // just above.
    EXPECT_EQ(admission.unauthenticatedFrom("a"), 1u);
}

// Closing a connection frees its place but does not give back what it spent of the burst, so quick
// reconnecting is held back even while nothing is open.
TEST(ConnectionAdmissionTest, TooManyNewConnectionsFromOneAddressAreRefusedBeforeTheyCount) {
    auto limits = smallLimits();
    limits.newConnectionsPerSecondPerAddress = 1;
    limits.newConnectionBurstPerAddress = 2;
    ConnectionAdmission admission(limits);
    const auto a1 = admission.admit("a", kStart, kAnyone);
    admission.removed(a1.id);
    const auto a2 = admission.admit("a", kStart, kAnyone);
    admission.removed(a2.id);
    const auto a3 = admission.admit("a", kStart, kAnyone);
    EXPECT_EQ(a3.verdict, Verdict::refusedTooFast);
    // Nothing was open at the third attempt, so no cap can have caused the refusal, and the
    // refused connection was not counted either.
    EXPECT_EQ(admission.connections(), 0u);
    EXPECT_EQ(admission.admit("b", kStart, kAnyone).verdict, Verdict::admitted);
    // One second at 1 per second returns exactly one place to a.
    EXPECT_EQ(admission.admit("a", kStart + 1s, kAnyone).verdict, Verdict::admitted);
}

} // namespace
} // namespace veqtest
} // namespace veq
