/*
 * Checks the record of commands received from devices, which keeps a repeated message from being
 * accepted twice and finds commands that a crash cut short. A receipt begins as accepted, turns to
 * executing once it is marked as spawned, and, if it is still unfinished when a new store
 * reconciles, ends as unknown. Changes go to cmd_receipt.json, which the next store on the same
 * directory loads. The manual clock fixes the times in the receipts and in the names of files that
 * are set aside.
 */
#include "VEQTandrel/pairing/ReceiptStore.h"

#include "support/ManualClock.h"
#include "support/StoreTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace veq {

using veqtest::ManualClock;
using veqtest::ScratchDir;

namespace {

class ReceiptStoreTest : public ::testing::Test {
protected:
    // A further call while a store is open acts as a restart: the new store knows only what the
    // file holds.
    std::unique_ptr<ReceiptStore> open() { return std::make_unique<ReceiptStore>(dir.path(), clock.clock()); }
    std::filesystem::path file() const { return dir / "cmd_receipt.json"; }

    ScratchDir dir;
    ManualClock clock{1700000000.5};
};

TEST_F(ReceiptStoreTest, BeginRecordsAnAcceptedReceiptInTheExactFileForm) {
    auto store = open();
    // The slash in the session id is there for the file check below, which expects it written as
    // \/.
    EXPECT_TRUE(store->begin("dev1", "msg1", "s1/a", "prompt"));
    const auto receipt = store->find("dev1", "msg1");
    ASSERT_TRUE(receipt);
    // Both times are the same second at the start, 1700000000.5 without its fraction; only the
    // second one moves when the state changes.
    EXPECT_EQ(*receipt, (CommandReceipt{"dev1", "msg1", "s1/a", "prompt", ReceiptState::accepted, false, 1700000000,
                                        1700000000, ""}));
    EXPECT_EQ(veqtest::readFile(file()),
              R"([{"deviceId":"dev1","clientMsgId":"msg1","sessionId":"s1\/a","kind":"prompt","state":"accepted",)"
              R"("spawned":false,"createdAt":1700000000,"updatedAt":1700000000,"error":""}])");
    EXPECT_EQ(veqtest::filePermissions(file()), 0600u);
}

TEST_F(ReceiptStoreTest, RepeatedIdPairIsRefusedWhateverItsState) {
    auto store = open();
    ASSERT_TRUE(store->begin("dev1", "msg1", "s1", "prompt"));
    const auto first = store->find("dev1", "msg1");
    // The refused call carries another session and kind, so the check at the end shows that a
    // repeat does not overwrite the first receipt either.
    EXPECT_FALSE(store->begin("dev1", "msg1", "other", "other"));
    store->markSpawned("dev1", "msg1");
    EXPECT_FALSE(store->begin("dev1", "msg1", "s1", "prompt"));
    EXPECT_EQ(store->find("dev1", "msg1")->sessionId, first->sessionId);
}

TEST_F(ReceiptStoreTest, PairsThatJoinToTheSameTextAreDifferentCommands) {
    auto store = open();
    // Joined with a bar, both pairs would read a|b|c. The two ids must therefore stay separate
    // parts of the key, in memory as well as after loading.
    EXPECT_TRUE(store->begin("a|b", "c", "s", "prompt"));
    EXPECT_TRUE(store->begin("a", "b|c", "s", "prompt"));
    EXPECT_EQ(store->find("a|b", "c")->clientMsgId, "c");
    EXPECT_EQ(store->find("a", "b|c")->clientMsgId, "b|c");
    EXPECT_FALSE(store->find("a", "b"));
    EXPECT_EQ(open()->find("a", "b|c")->deviceId, "a") << "both survive a reload";
    EXPECT_TRUE(open()->find("a|b", "c"));
}

TEST_F(ReceiptStoreTest, MarkSpawnedThenReconcileMarksTheCrashedCommandUnknownOnce) {
    auto store = open();
    store->begin("dev1", "msg1", "s1", "prompt");
    // This receipt is never marked as spawned, which sets it apart from the one whose process may
    // have been running at the crash.
    store->begin("dev1", "idle", "s1", "prompt");
    clock.advance(5);
    store->markSpawned("dev1", "msg1");
    EXPECT_EQ(store->find("dev1", "msg1")->state, ReceiptState::executing);
    EXPECT_TRUE(store->find("dev1", "msg1")->spawned);

    clock.advance(5);
    auto restarted = open();
    EXPECT_EQ(restarted->reconcileOnStartup(), 1);
    const auto receipt = restarted->find("dev1", "msg1");
    // Begun at 0, spawned at 5 and reconciled at 10 seconds: createdAt keeps the start, and
    // updatedAt shows the time of reconciling.
    EXPECT_EQ(*receipt, (CommandReceipt{"dev1", "msg1", "s1", "prompt", ReceiptState::unknown, true, 1700000000,
                                        1700000010, "CRASHED_BEFORE_FINISH"}));
    EXPECT_TRUE(ReceiptStates::isTerminal(receipt->state));
    EXPECT_EQ(restarted->find("dev1", "idle")->state, ReceiptState::accepted) << "never spawned: left alone";

    // With the file gone, any write by the second call would bring it back. Nothing is left to
    // change, because unknown is already a final state.
    std::filesystem::remove(file());
    EXPECT_EQ(restarted->reconcileOnStartup(), 0);
    EXPECT_FALSE(std::filesystem::exists(file())) << "nothing changed, nothing written";
}

TEST_F(ReceiptStoreTest, MarkSpawnedLeavesFinishedAndMissingReceiptsAlone) {
    veqtest::writeFile(file(), R"([{"deviceId":"d","clientMsgId":"m","sessionId":"s","kind":"prompt","state":"done",)"
                               R"("spawned":true,"createdAt":1,"updatedAt":2,"error":""}])");
    auto store = open();
    const auto original = veqtest::readFile(file());
    // The receipt is done and has updatedAt 2, so a mark that went through would show in the state
    // and in the time.
    store->markSpawned("d", "m");
    store->markSpawned("d", "missing");
    EXPECT_EQ(store->find("d", "m")->state, ReceiptState::done);
    EXPECT_EQ(store->find("d", "m")->updatedAt, 2);
    EXPECT_EQ(veqtest::readFile(file()), original) << "no change, no write";
    // The spawned flag is true here, so the flag alone does not make a crash; the state must also
    // be unfinished.
    EXPECT_EQ(store->reconcileOnStartup(), 0) << "a finished command is not reported as crashed";
}

TEST_F(ReceiptStoreTest, LoadKeepsTheLaterDuplicateAndEveryState) {
    std::string text = "[";
    // Each receipt uses its state's name as message id, so that it can be looked up by it. The
    // extra member must not make the file unreadable.
    for (const char* state : {"accepted", "executing", "done", "failed", "rejected", "expired", "unknown"})
        text += std::string(R"({"deviceId":"d","clientMsgId":")") + state +
                R"(","sessionId":"s","kind":"k","state":")" + state +
                R"(","spawned":true,"createdAt":1,"updatedAt":2,"error":"","more":null},)";
    // Every entry from the loop ends in a comma, so this one is needed to close the array. It
    // repeats the id done with another session to show which duplicate wins.
    text += R"({"deviceId":"d","clientMsgId":"done","sessionId":"later","kind":"k","state":"done","spawned":true,)"
            R"("createdAt":1,"updatedAt":2,"error":""}])";
    veqtest::writeFile(file(), text);
    auto store = open();
    EXPECT_EQ(store->find("d", "done")->sessionId, "later");
    EXPECT_EQ(store->find("d", "expired")->state, ReceiptState::expired);
    // An accepted receipt counts here because its spawned flag is set, unlike the idle one in the
    // crash test. The other five states are final and stay as they are.
    EXPECT_EQ(store->reconcileOnStartup(), 2) << "accepted and executing, both spawned";
}

TEST_F(ReceiptStoreTest, EmptyArrayGivesAnEmptyStoreAndReconcileWritesNothing) {
    // An empty array is a valid file and not a damaged one, so it is neither set aside nor
    // rewritten.
    veqtest::writeFile(file(), "[]");
    auto store = open();
    EXPECT_EQ(store->reconcileOnStartup(), 0);
    EXPECT_EQ(veqtest::readFile(file()), "[]");
}

TEST_F(ReceiptStoreTest, UndecodableFilesAreSetAsideBeforeTheFirstWrite) {
    // In turn: a state with no such name, a missing error member, a number where spawned needs a
    // boolean, an object instead of an array, and no JSON at all.
    const char* cases[] = {
        R"([{"deviceId":"d","clientMsgId":"m","sessionId":"s","kind":"k","state":"running","spawned":true,"createdAt":1,"updatedAt":2,"error":""}])",
        R"([{"deviceId":"d","clientMsgId":"m","sessionId":"s","kind":"k","state":"done","spawned":true,"createdAt":1,"updatedAt":2}])",
        R"([{"deviceId":"d","clientMsgId":"m","sessionId":"s","kind":"k","state":"done","spawned":1,"createdAt":1,"updatedAt":2,"error":""}])",
        R"({"receipts":[]})",
        "not json",
    };
    for (const char* damaged : cases) {
        SCOPED_TRACE(damaged);
        // All cases run at the same clock time and would choose the same set-aside name, so each
        // needs its own directory.
        ScratchDir own;
        veqtest::writeFile(own / "cmd_receipt.json", damaged);
        ReceiptStore store(own.path(), clock.clock());
        EXPECT_FALSE(store.find("d", "m"));
        EXPECT_EQ(veqtest::readFile(own / "cmd_receipt.json"), damaged);
        EXPECT_TRUE(store.begin("d", "m", "s", "k"));
        EXPECT_EQ(veqtest::readFile(own / "cmd_receipt.json.bad-1700000000"), damaged);
        // The new store finds the receipt only if the first write replaced the damaged file with a
        // readable one.
        EXPECT_TRUE(ReceiptStore(own.path(), clock.clock()).find("d", "m"));
    }
}

TEST_F(ReceiptStoreTest, ConcurrentWritersLeaveTheFileEqualToTheFinalState) {
    auto store = open();
    // Both threads call the store without a lock of their own. If an older state were written to
    // the file after a newer one, the reopened store would lack a receipt or a mark that the live
    // store has.
    auto writer = [&](const std::string& device) {
        for (int i = 0; i < 60; ++i) {
            store->begin(device, std::to_string(i), "s", "prompt");
            if (i % 2 == 0) store->markSpawned(device, std::to_string(i));
        }
    };
    std::thread a(writer, "A");
    std::thread b(writer, "B");
    a.join();
    b.join();
    // Comparing whole receipts also covers the state and flag of the even-numbered ones, which
    // were changed a second time after they were begun.
    auto reopened = open();
    for (const char* device : {"A", "B"})
        for (int i = 0; i < 60; ++i)
            EXPECT_EQ(reopened->find(device, std::to_string(i)), store->find(device, std::to_string(i)));
}

} // namespace

} // namespace veq
