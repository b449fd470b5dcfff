/*
 * Checks the store of paired devices and one-time nonces, both through its methods and through the
 * pairing.json it leaves on disk. A store reads the file when it is opened and writes it when its
 * state changes, so a test opens a second store on the same directory to see what a restart would
 * find. Time comes from a manual clock and, where a test needs it, random bytes come from a
 * replaced source, which makes names, times and nonces exact. Files that cannot be read as a whole
 * must survive under another name before anything new is written.
 */
#include "VEQTandrel/pairing/PairingStore.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"

#include "support/ManualClock.h"
#include "support/StoreTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace veq {

using veqtest::ManualClock;
using veqtest::ScratchDir;

namespace {

// Different fills give keys that can be told apart, which is how the tests see whether a device's
// key was replaced or reloaded.
veq::Bytes keyOf(std::uint8_t fill) {
    veq::Bytes key(65, fill);
    key[0] = 0x04;
    return key;
}

// Each test gets its own directory and clock. Stores opened in one test share both, so moving the
// clock also moves time for a store that is already open.
class PairingStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<PairingStore> open() { return std::make_unique<PairingStore>(dir.path(), clock.clock()); }
    std::filesystem::path file() const { return dir / "pairing.json"; }
    // The nonce texts the file lists (they may hold "/", which the file writes as "\/").
    std::set<std::string> noncesInFile() const {
        // A set leaves the order of the nonces in the file out of the comparison. A file that does
        // not parse gives an empty set.
        std::set<std::string> nonces;
        if (auto root = VEQJson::parseObject(veqtest::readFile(file())))
            for (const auto& entry : root->at("nonces").as_array())
                nonces.insert(std::string(entry.as_object().at("nonce").as_string()));
        return nonces;
    }

    ScratchDir dir;
    // The fraction is there to show that stored times are cut to whole seconds: pairing now gives
    // pairedAt 1700000000, and a nonce issued now gets expiresAt 1700000300.
    ManualClock clock{1700000000.75};
};

TEST_F(PairingStoreTest, EmptyDirectoryGivesEmptyStoreAndWritesNothing) {
    auto store = open();
    EXPECT_EQ(store->pairedCount(), 0u);
    EXPECT_FALSE(store->lookupSigningKey("PHONE-1"));
    EXPECT_TRUE(store->allPaired().empty());
    EXPECT_FALSE(store->isNonceValid("AAAAAAAAAAAAAAAAAAAAAA=="));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PairingStoreTest, FileHoldsTheExactEncoderFormWithOwnerOnlyPermissions) {
    std::vector<std::uint8_t> fixed(16, 0xAB);
    // The replaced source fills the nonce with 0xAB. Three such bytes encode as q6ur, so 16 of
    // them give that group five times and then qw== for the last byte. The lambda refers to the
    // local bytes, which must outlive the store.
    auto store = std::make_unique<PairingStore>(dir.path(), clock.clock(), [&](std::span<std::uint8_t> out) {
        std::copy(fixed.begin(), fixed.end(), out.begin());
        return true;
    });
    const auto nonce = store->issuePairNonce();
    ASSERT_TRUE(nonce);
    EXPECT_EQ(*nonce, "q6urq6urq6urq6urq6urqw==");
    store->addPaired("PHONE-1", keyOf(0xFF), "张三的 iPhone (iPhone16,1)");

    const std::string key = Base64::encode(keyOf(0xFF));
    // The file writes each slash as \/, so the expected key needs the same change before the texts
    // can be compared byte for byte.
    std::string escapedKey;
    for (char c : key)
        escapedKey += c == '/' ? std::string("\\/") : std::string(1, c);
    // The middle literal has its own delimiter because the display name ends in a parenthesis
    // followed by a quote, which would close a plain raw string. Member order and the absence of
    // spaces are part of the expected form.
    EXPECT_EQ(veqtest::readFile(file()),
              R"({"paired":[{"deviceId":"PHONE-1","signingPublicKey":")" + escapedKey +
                  R"j(","displayName":"张三的 iPhone (iPhone16,1)","pairedAt":1700000000}],)j"
                  R"("nonces":[{"nonce":"q6urq6urq6urq6urq6urqw==","expiresAt":1700000300}]})");
    EXPECT_EQ(veqtest::filePermissions(file()), 0600u);
}

TEST_F(PairingStoreTest, ReloadRestoresDevicesAndNonces) {
    std::string nonce;
    {
        // The block ends the first store's life, so whatever the second one knows comes from the
        // file.
        auto store = open();
        nonce = store->issuePairNonce().value();
        store->addPaired("PHONE-1", keyOf(1), "one");
    }
    auto reopened = open();
    EXPECT_EQ(reopened->pairedCount(), 1u);
    EXPECT_EQ(reopened->lookupSigningKey("PHONE-1"), keyOf(1));
    EXPECT_TRUE(reopened->isNonceValid(nonce));
}

TEST_F(PairingStoreTest, IssuedNonceIsPaddedBase64ValidForTheLifetime) {
    auto store = open();
    const auto nonce = store->issuePairNonce().value();
    // 16 bytes are five groups of three and one byte over: 5 * 4 + 4 = 24 characters, the last two
    // being padding.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(nonce.substr(22), "==");
    EXPECT_EQ(Base64::decode(nonce)->size(), 16u);
    EXPECT_TRUE(store->isNonceValid(nonce));
    EXPECT_NE(veqtest::readFile(file()).find(R"("expiresAt":1700000300)"), std::string::npos);
    EXPECT_NE(store->issuePairNonce().value(), nonce);
}

TEST_F(PairingStoreTest, NonceIsInvalidInItsExpirySecondAndConsumingItStillRemovesIt) {
    auto store = open();
    const auto nonce = store->issuePairNonce().value();
    clock.set(1700000299.99);
    EXPECT_TRUE(store->isNonceValid(nonce));
    // Doubles of this size lie about 2.4e-7 apart, so the difference cannot be exactly 0.01 and
    // the tolerance has to be wider than that step.
    EXPECT_NEAR(store->nonceSecondsLeft(nonce).value(), 0.01, 1e-6);
    clock.set(1700000300.0);
    EXPECT_FALSE(store->isNonceValid(nonce));
    EXPECT_FALSE(store->isNonceValid(nonce)) << "asking never removes";
    // A refusal can still change the file: consuming takes the expired nonce out and then reports
    // that it was not usable.
    EXPECT_FALSE(store->consumePairNonce(nonce));
    EXPECT_EQ(veqtest::readFile(file()), R"({"paired":[],"nonces":[]})");
    EXPECT_FALSE(store->nonceSecondsLeft(nonce));
}

TEST_F(PairingStoreTest, IssuePrunesExpiredNoncesOnly) {
    auto store = open();
    const auto old = store->issuePairNonce().value();
    // The first nonce ends 300 seconds after the start and the second 500. At 350, after the next
    // step, only the first has expired.
    clock.advance(200);
    const auto young = store->issuePairNonce().value();
    clock.advance(150);
    // An expired nonce loaded from the file stays there until the next issue.
    auto reopened = open();
    EXPECT_FALSE(reopened->isNonceValid(old));
    EXPECT_TRUE(noncesInFile().contains(old));
    const auto fresh = reopened->issuePairNonce().value();
    EXPECT_EQ(noncesInFile(), (std::set<std::string>{young, fresh}));
}

TEST_F(PairingStoreTest, ConsumingSpendsOnceAndUnknownNoncesWriteNothing) {
    auto store = open();
    // An unknown nonce changes no state, so not even an empty file is created for it.
    EXPECT_FALSE(store->consumePairNonce("never-issued"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    const auto nonce = store->issuePairNonce().value();
    EXPECT_TRUE(store->consumePairNonce(nonce));
    EXPECT_FALSE(store->consumePairNonce(nonce));
    EXPECT_FALSE(store->isNonceValid(nonce));
}

TEST_F(PairingStoreTest, AddingAKnownDeviceReplacesItsEntry) {
    auto store = open();
    store->addPaired("PHONE-1", keyOf(1), "old");
    clock.advance(10);
    store->addPaired("PHONE-2", keyOf(2), "two");
    clock.advance(10);
    store->addPaired("PHONE-1", keyOf(3), "new");
    EXPECT_EQ(store->pairedCount(), 2u);
    EXPECT_EQ(store->lookupSigningKey("PHONE-1"), keyOf(3));
    const auto all = store->allPaired();
    ASSERT_EQ(all.size(), 2u);
    // The replaced entry takes the new key, name and time: 1700000000.75 plus 20 seconds, cut to
    // 1700000020. It comes before PHONE-2, which was paired ten seconds earlier.
    EXPECT_EQ(all[0], (PairedDevice{"PHONE-1", Base64::encode(keyOf(3)), "new", 1700000020}));
    EXPECT_EQ(all[1].deviceId, "PHONE-2");
}

TEST_F(PairingStoreTest, LoadKeepsTheLaterDuplicateAndCountsUndecodableKeys) {
    // AQ== is the single byte 1 and Ag== the byte 2, so the key that lookup returns tells which
    // duplicate was kept. A key that is not Base64 costs only that device its lookup; the file
    // still counts as readable, and the unknown member is ignored.
    veqtest::writeFile(file(),
                       R"({"paired":[)"
                       R"({"deviceId":"A","signingPublicKey":"AQ==","displayName":"first","pairedAt":1},)"
                       R"({"deviceId":"A","signingPublicKey":"Ag==","displayName":"second","pairedAt":2},)"
                       R"({"deviceId":"B","signingPublicKey":"not base64!","displayName":"b","pairedAt":3,"extra":1}],)"
                       R"("nonces":[{"nonce":"old","expiresAt":5}]})");
    auto store = open();
    EXPECT_EQ(store->pairedCount(), 2u);
    EXPECT_EQ(store->lookupSigningKey("A"), veq::Bytes{2});
    EXPECT_FALSE(store->lookupSigningKey("B"));
    // B was paired at 3 and A at 2, so A stands second in the list, after the later pairing.
    EXPECT_EQ(store->allPaired()[1].displayName, "second");
}

struct DamagedFile {
    const char* name;
    const char* content;
    // GoogleTest prints a type it does not know as raw bytes; this makes it show the case name
    // instead.
    friend void PrintTo(const DamagedFile& file, std::ostream* out) { *out << file.name; }
};

class DamagedPairingFileTest : public PairingStoreTest, public ::testing::WithParamInterface<DamagedFile> {};

TEST_P(DamagedPairingFileTest, IsIgnoredThenSetAsideBeforeTheFirstWrite) {
    const std::string damaged = GetParam().content;
    veqtest::writeFile(file(), damaged);
    // Starting from 0644 makes the later check for 0600 show that the store itself tightened the
    // copy.
    std::filesystem::permissions(file(), std::filesystem::perms(0644));
    veqtest::LogCapture log;
    auto store = open();
    EXPECT_EQ(store->pairedCount(), 0u);
    EXPECT_EQ(veqtest::readFile(file()), damaged) << "loading alone changes nothing on disk";

    // The clock moves after the load, so the number in the new name shows the second of the write,
    // with .9 cut off, and not the time of opening.
    clock.set(1700000123.9);
    store->addPaired("PHONE-1", keyOf(1), "one");
    const auto aside = dir / "pairing.json.bad-1700000123";
    EXPECT_EQ(veqtest::readFile(aside), damaged);
    EXPECT_EQ(veqtest::filePermissions(aside), 0600u);
    EXPECT_EQ(open()->pairedCount(), 1u);
    // The capture began before the store was opened, so this one line covers the load, the
    // set-aside and the writes up to here.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("pairing.json.bad-1700000123"), std::string::npos);

    store->addPaired("PHONE-2", keyOf(2), "two");
    EXPECT_EQ(veqtest::filesStartingWith(dir.path(), "pairing.json.bad-").size(), 1u) << "set aside once";
}

// Each row breaks the file in a different way, from syntax to a member's type, and one bad entry
// is enough to reject all of it. The names become part of the test names, where GoogleTest takes
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPairingFileTest,
    ::testing::Values(
        DamagedFile{"NotJson", "{\"paired\":["}, DamagedFile{"TopLevelArray", "[]"},
        DamagedFile{"NoncesMissing", R"({"paired":[]})"},
        DamagedFile{"DeviceLacksMember",
                    R"({"paired":[{"deviceId":"A","signingPublicKey":"AQ==","pairedAt":1}],"nonces":[]})"},
        DamagedFile{
            "PairedAtAsText",
            R"({"paired":[{"deviceId":"A","signingPublicKey":"AQ==","displayName":"a","pairedAt":"1"}],"nonces":[]})"},
        DamagedFile{"NonceExpiryFractional", R"({"paired":[],"nonces":[{"nonce":"x","expiresAt":1.5}]})"},
        DamagedFile{"NotUtf8", "{\"paired\":[],\"nonces\":[],\"x\":\"\xff\"}"}),
    [](const ::testing::TestParamInfo<DamagedFile>& row) { return std::string(row.param.name); });

TEST_F(PairingStoreTest, SetAsideNeverReplacesAnEarlierCopy) {
    // Takes the very name the store would choose at this clock time, so the store has to go on to
    // the .1 suffix.
    veqtest::writeFile(dir / "pairing.json.bad-1700000000", "earlier");
    veqtest::writeFile(file(), "garbage");
    open()->addPaired("PHONE-1", keyOf(1), "one");
    EXPECT_EQ(veqtest::readFile(dir / "pairing.json.bad-1700000000"), "earlier");
    EXPECT_EQ(veqtest::readFile(dir / "pairing.json.bad-1700000000.1"), "garbage");
}

// Something other than a file in the file's place is set aside as it is: what a link reaches keeps
// its permissions, and a directory stays searchable by its owner.
TEST_F(PairingStoreTest, ALinkOrDirectoryInTheFilesPlaceIsSetAsideWithoutLockingWhatItReaches) {
    struct Row {
        const char* name;
        bool link;
    };
    for (const Row row : {Row{"link to a directory", true}, Row{"directory", false}}) {
        SCOPED_TRACE(row.name);
        // Both rows run at the same clock time, so each has its own directory to keep the first
        // row's set-aside entry out of the second's count.
        ScratchDir scratch;
        const auto target = scratch / "elsewhere";
        veqtest::writeFile(target / "kept.txt", "kept");
        std::filesystem::permissions(target, std::filesystem::perms(0755));
        const auto place = scratch / "store" / "pairing.json";
        std::filesystem::create_directories(place.parent_path());
        if (row.link)
            std::filesystem::create_directory_symlink(target, place);
        else
            std::filesystem::rename(target, place);

        PairingStore store(place.parent_path(), clock.clock());
        store.addPaired("PHONE-1", keyOf(1), "one");
        const auto aside = veqtest::filesStartingWith(place.parent_path(), "pairing.json.bad-");
        ASSERT_EQ(aside.size(), 1u);
        const auto moved = place.parent_path() / aside[0];
        EXPECT_EQ(std::filesystem::is_symlink(moved), row.link);
        EXPECT_EQ(veqtest::readFile(moved / "kept.txt"), "kept");
        // Through the link, the target must still have its 0755. The moved directory itself is
        // narrowed to 0700 and not 0600, because without the execute bit its owner could not reach
        // kept.txt.
        EXPECT_EQ(veqtest::filePermissions(row.link ? target : moved), row.link ? 0755u : 0700u);
        EXPECT_EQ(PairingStore(place.parent_path(), clock.clock()).pairedCount(), 1u);
    }
}

TEST_F(PairingStoreTest, WithoutSecureRandomNoNonceIsIssued) {
    veqtest::LogCapture log;
    // A source that returns false stands for a failed random generator: no nonce may be handed out
    // or stored, so no file appears either.
    PairingStore store(dir.path(), clock.clock(), [](std::span<std::uint8_t>) { return false; });
    EXPECT_FALSE(store.issuePairNonce());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(log.contains("生成配对 nonce 失败"));
}

TEST_F(PairingStoreTest, ConcurrentWritersLeaveTheFileEqualToTheFinalState) {
    auto store = open();
    constexpr int kPerThread = 60;
    // The two prefixes keep the device ids apart, so no entry replaces another and all 120 must be
    // present. The threads take no lock here; the store has to keep its state and the order of its
    // file writes consistent by itself.
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            store->addPaired(prefix + std::to_string(i), keyOf(static_cast<std::uint8_t>(i)), prefix);
            if (i % 3 == 0) store->issuePairNonce();
        }
    };
    std::thread a(writer, "A-");
    std::thread b(writer, "B-");
    a.join();
    b.join();

    auto onDisk = open();
    // The clock stands still, so all devices share one pairedAt and the order among them says
    // nothing; sorting by id makes the lists comparable.
    auto sorted = [](std::vector<PairedDevice> devices) {
        std::sort(devices.begin(), devices.end(), [](const auto& x, const auto& y) { return x.deviceId < y.deviceId; });
        return devices;
    };
    EXPECT_EQ(onDisk->pairedCount(), 2u * kPerThread);
    EXPECT_EQ(sorted(onDisk->allPaired()), sorted(store->allPaired()));
    auto reread = VEQJson::parseObject(veqtest::readFile(file()));
    ASSERT_TRUE(reread);
    // Each thread issues a nonce at 0, 3, up to 57, which is 20, and (60 + 2) / 3 rounds up to the
    // same number. None of the 40 is pruned, as no time passes.
    EXPECT_EQ(reread->at("nonces").as_array().size(), 2u * ((kPerThread + 2) / 3));
}

} // namespace

} // namespace veq
