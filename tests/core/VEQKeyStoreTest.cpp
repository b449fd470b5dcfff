/*
 * Checks where a signing key comes from, when a new one is made and which failures must stop a
 * load. Most tests put a scratch directory and an in-memory credential store into a chosen state,
 * ask a key store for its public key, then look at what was left in both places. The order they
 * fix is the key file first, then the credential store, then a new key, which goes to the file
 * when the credential store is unavailable. Later tests cover the fingerprint, signing and
 * verification, and the shared instance with its default directory.
 */
#include "VEQTandrel/core/VEQKeyStore.h"

#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"

#include "support/PhoneCrypto.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace veq {

namespace {

using platform::InMemoryCredentialStore;
using Mode = InMemoryCredentialStore::Mode;
namespace phone = veqtest::phone;

constexpr std::string_view kService = VEQKeyStore::keychainService;
constexpr std::string_view kAccount = VEQKeyStore::identityAccount;

// The key file's path is appended to this text in the expected log line, so the wording is
// compared character by character.
const std::string kFileWarning = "⚠️ 没有 Secret Service 密钥环应答，签名密钥已存到文件：";
const std::string kPermissionWarning = "⚠️ 文件权限 "
                                       "0600（只有本用户可读写）；之后一直使用这个文件，密钥环可用后也不迁移";

// Folds a result into one string, so a single comparison checks both that a load failed and the
// exact error text; "ok" marks an unexpected success.
std::string detailOf(const veq::Result<veq::Bytes>& result) {
    return result.ok() ? "ok" : result.error().description();
}

// A valid key's 32 raw bytes.
veq::Bytes someRawKey() { return platform::P256PrivateKey::generate()->rawScalar(); }

// Each test gets its own fixture object, so neither files nor credential items carry over. Calling
// makeStore() twice within a test gives two key stores over the same directory and credentials,
// much like a restart of the program.
struct KeyStoreTest : ::testing::Test {
    veqtest::ScratchDir dir;
    // Held here as well as by the key store, so that a test can change the mode beforehand and
    // read the counters and items afterwards.
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::filesystem::path keyFile() const { return dir / "signing.key"; }
    VEQKeyStore makeStore() { return VEQKeyStore(dir.path(), credentials); }
};

TEST_F(KeyStoreTest, RefusingStoreFallsBackToPrivateFileWithTwoWarnings) {
    credentials->setMode(Mode::unavailable, "no session bus");
    VEQKeyStore store = makeStore();
    veqtest::LogCapture log;

    // No file exists and the credential store is unavailable, so this first load has to create a
    // key and write it to the file.
    const auto first = store.signingPublicKeyData();
    ASSERT_TRUE(first.ok()) << detailOf(first);
    // The file holds the bare 32-byte scalar with no header or encoding around it.
    EXPECT_EQ(veqtest::readFile(keyFile()).size(), 32u);
    EXPECT_EQ(veqtest::filePermissions(keyFile()), 0600u);
    // Comparing the whole vector fixes the order of the two warnings and rules out a third line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kFileWarning + keyFile().string(), kPermissionWarning}));

    const auto second = store.signingPublicKeyData();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(log.lines().size(), 2u) << "the second load reads the file silently";
    EXPECT_EQ(credentials->addCount(), 0);
}

TEST_F(KeyStoreTest, FileTakesPrecedenceOverTheCredentialStore) {
    // The file and the credential store get different keys, so the public key that comes back
    // shows which source was used.
    const auto fileKey = someRawKey();
    veqtest::writeFile(keyFile(), std::string(fileKey.begin(), fileKey.end()));
    credentials->putItem(kService, kAccount, someRawKey());
    VEQKeyStore store = makeStore();
    const auto pub = store.signingPublicKeyData();
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(*pub, platform::P256PrivateKey::fromRawScalar(fileKey)->publicKeyX963());
    // A usable file ends the search before the credential store is asked.
    EXPECT_EQ(credentials->readCount(), 0);
}

TEST_F(KeyStoreTest, BrokenKeyFileFailsEveryLoadAndStaysInPlace) {
    // Valid P-256 scalars run from 1 to the group order minus 1, so the order itself is the
    // smallest value that is too large. The explicit length matters: the fifth byte is zero, and
    // without the length the string would end after four bytes.
    const std::string order =
        std::string(reinterpret_cast<const char*>(
                        phone::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551").data()),
                    32);
    // The rows cover lengths on both sides of 32, an empty file, and 32-byte values just outside
    // or far outside the valid scalar range.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"31 bytes", std::string(31, '\x01')},
        {"33 bytes", std::string(33, '\x01')},
        {"empty", ""},
        {"zero scalar", std::string(32, '\0')},
        {"scalar equal to the group order", order},
        {"all ones", std::string(32, '\xff')},
    };
    // A good key waits in the credential store, so the expected error also proves that a broken
    // file is not bypassed in favour of that key.
    credentials->putItem(kService, kAccount, someRawKey());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veqtest::writeFile(keyFile(), c.content);
        VEQKeyStore store = makeStore();
        // The second load on the same object shows that the first failure did not lead to a
        // replacement key.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(detailOf(store.signingPublicKeyData()), "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)");
        EXPECT_EQ(veqtest::readFile(keyFile()), c.content);
    }
}

TEST_F(KeyStoreTest, KeyFileThatIsNoFileOrCannotBeReadIsNeverReplaced) {
    // Something exists at the path but holds no key bytes. That counts as a corrupt key, not as a
    // missing one, so no new key is made.
    std::filesystem::create_directory(keyFile());
    EXPECT_EQ(detailOf(makeStore().signingPublicKeyData()), "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)");
    std::filesystem::remove(keyFile());

    // A link to itself cannot be opened, even by root: the key it stood for may still exist.
    std::filesystem::create_symlink("signing.key", keyFile());
    // With the credential store unavailable, a key file taken as missing would lead to a new key
    // being written. The error shows that unreadable is kept apart from missing.
    credentials->setMode(Mode::unavailable);
    EXPECT_EQ(detailOf(makeStore().signingPublicKeyData()),
              "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(signing.key unreadable)");
    // is_symlink looks at the link itself, whereas exists() would follow the loop and fail.
    EXPECT_TRUE(std::filesystem::is_symlink(keyFile()));
    EXPECT_EQ(credentials->readCount(), 0);
}

TEST_F(KeyStoreTest, CorruptCredentialItemFailsEveryLoad) {
    // One byte short of a scalar. The error names the keychain as the source, where the file tests
    // above expect "file".
    credentials->putItem(kService, kAccount, veq::Bytes(31, 1));
    VEQKeyStore store = makeStore();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(detailOf(store.signingPublicKeyData()), "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(keychain)");
    EXPECT_EQ(credentials->item(kService, kAccount), veq::Bytes(31, 1));
}

TEST_F(KeyStoreTest, InstancesOverDifferentDirectoriesShareTheOneCredentialItem) {
    veqtest::ScratchDir other;
    VEQKeyStore a(dir.path(), credentials);
    VEQKeyStore b(other.path() / "nested" / "dir", credentials);
    // The first store finds nothing and adds a key; the second, with an empty directory of its
    // own, must find that same item.
    const auto keyA = a.signingPublicKeyData();
    const auto keyB = b.signingPublicKeyData();
    ASSERT_TRUE(keyA.ok() && keyB.ok());
    EXPECT_EQ(*keyA, *keyB);
    EXPECT_EQ(credentials->addCount(), 1);
    EXPECT_EQ(credentials->item(kService, kAccount)->size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(keyFile()));
    // Neither level of this directory existed before, so the key store created both.
    EXPECT_TRUE(std::filesystem::is_directory(other.path() / "nested" / "dir"));
}

// A credential store that fails is treated differently from one that is unavailable: there is no
// fallback to the file, because a locked keyring may still hold the key and a new one would change
// the identity.
TEST_F(KeyStoreTest, FailingStoreMakesNoNewKey) {
    const struct {
        const char* name;
        Mode readMode;
        Mode addMode;
        std::string detail;
    } cases[] = {
        {"read fails (locked keyring)", Mode::failing, Mode::working,
         "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(keyring locked)"},
        {"read times out", Mode::failing, Mode::working, "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(timed out)"},
        {"add fails after an empty read", Mode::working, Mode::failing,
         "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(prompt dismissed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the text between the parentheses, so the mock reports the reason that the error
        // must repeat. For "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(timed out)" the parenthesis is
        // at 38 and the size is 49, so substr(39, 9) gives "timed out".
        const std::string reason = c.detail.substr(c.detail.find('(') + 1, c.detail.size() - c.detail.find('(') - 2);
        credentials = std::make_shared<InMemoryCredentialStore>();
        credentials->setMode(c.readMode, reason);
        credentials->setAddMode(c.addMode, reason);
        VEQKeyStore store = makeStore();
        EXPECT_EQ(detailOf(store.signingPublicKeyData()), c.detail);
        // In the last row a key was needed but could not be added, so it must not survive in
        // either place.
        EXPECT_FALSE(credentials->item(kService, kAccount).has_value());
        EXPECT_FALSE(std::filesystem::exists(keyFile()));
    }
}

TEST_F(KeyStoreTest, NeitherStoreNorFileAcceptingFailsEveryLoad) {
    // A regular file as parent makes creating "sub" impossible even for root, whom permission bits
    // would not stop.
    veqtest::writeFile(dir / "blocker", "a file where a directory should be");
    credentials->setMode(Mode::unavailable);
    VEQKeyStore store(dir / "blocker" / "sub", credentials);
    veqtest::LogCapture log;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(detailOf(store.signingPublicKeyData()),
                  "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(Keychain 与文件均失败)");
    // The two warnings say that the key was saved to a file, so they must not appear when that
    // save failed.
    EXPECT_TRUE(log.lines().empty());
}

// Another process that writes signing.key between our read and our write must keep its key.
class FileAppearsWhileLoading final : public platform::CredentialStore {
public:
    explicit FileAppearsWhileLoading(std::filesystem::path file, veq::Bytes key)
        : file_(std::move(file)), key_(std::move(key)) {}
    // The credential store is read after the key store has found no file and before it writes one,
    // so creating the file here lands exactly in that gap.
    Outcome read(std::string_view, std::string_view) override {
        veqtest::writeFile(file_, std::string(key_.begin(), key_.end()));
        return {Status::unavailable, {}, "no session bus"};
    }
    Outcome add(std::string_view, std::string_view, const std::vector<std::uint8_t>&) override {
        return {Status::unavailable, {}, "no session bus"};
    }

private:
    std::filesystem::path file_;
    veq::Bytes key_;
};

TEST_F(KeyStoreTest, NewKeyNeverReplacesAKeyFileWrittenMeanwhile) {
    const auto theirs = someRawKey();
    VEQKeyStore store(dir.path(), std::make_shared<FileAppearsWhileLoading>(keyFile(), theirs));
    // The load finds no file, asks the credential store, falls back to writing a new key and meets
    // the other process's file, whose key it must then return.
    const auto pub = store.signingPublicKeyData();
    ASSERT_TRUE(pub.ok()) << detailOf(pub);
    EXPECT_EQ(*pub, platform::P256PrivateKey::fromRawScalar(theirs)->publicKeyX963());
    EXPECT_EQ(veqtest::readFile(keyFile()), std::string(theirs.begin(), theirs.end()));
}

TEST_F(KeyStoreTest, ConcurrentFirstUsesCreateOneKey) {
    VEQKeyStore store = makeStore();
    std::vector<veq::Bytes> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so the references stay valid, and
    // each thread writes just its own slot.
    for (auto& slot : seen)
        threads.emplace_back([&store, &slot] { slot = store.signingPublicKeyData().value(); });
    for (auto& t : threads)
        t.join();
    for (const auto& key : seen)
        EXPECT_EQ(key, seen.front());
    // Equal keys alone could hide a second add of the same item; the counter shows that a single
    // key was stored.
    EXPECT_EQ(credentials->addCount(), 1);
}

TEST_F(KeyStoreTest, PublicKeyAndFingerprintFormats) {
    VEQKeyStore store = makeStore();
    const auto pub = store.signingPublicKeyData();
    ASSERT_TRUE(pub.ok());
    // An uncompressed X9.63 point is the byte 0x04 followed by two 32-byte coordinates, 65 bytes
    // in total.
    ASSERT_EQ(pub->size(), 65u);
    EXPECT_EQ((*pub)[0], 0x04);
    const auto fingerprint = store.signingFingerprint();
    ASSERT_TRUE(fingerprint.ok());
    EXPECT_TRUE(std::regex_match(*fingerprint, std::regex("[0-9A-F]{2}( [0-9A-F]{2}){5}"))) << *fingerprint;
    std::string expected;
    const auto digest = phone::sha256(*pub);
    // The fingerprint is the first six bytes of SHA-256 over the whole 65-byte key, in upper-case
    // hex. Bytes 0x0A and 0xFF would start it as "0A FF".
    for (std::size_t i = 0; i < 6; ++i) {
        // Room for a space, two hex digits and the terminating null.
        char pair[4];
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", digest[i]);
        expected += pair;
    }
    EXPECT_EQ(*fingerprint, expected);
}

TEST_F(KeyStoreTest, SignaturesAreOverSha256OfTheDataAndVerifyInBothForms) {
    VEQKeyStore store = makeStore();
    const auto pub = store.signingPublicKeyData().value();
    const veq::Bytes digest = phone::sha256(veq::bytesOf("handshake values"));
    const auto der = store.sign(digest);
    ASSERT_TRUE(der.ok());
    EXPECT_TRUE(VEQKeyStore::verify(*der, digest, pub));
    // The same signature in its fixed-length r||s form must be accepted without telling verify
    // which form it gets.
    EXPECT_TRUE(VEQKeyStore::verify(phone::derToRaw(*der), digest, pub));
    // The 32 bytes are hashed once more: a verifier that takes them as the digest must refuse.
    EXPECT_TRUE(phone::verifyHashed(pub, *der, digest));
    EXPECT_FALSE(phone::verifyPrehashed(pub, *der, digest));
}

TEST_F(KeyStoreTest, VerifyRefusesWhatIsNotAValidSignature) {
    phone::KeyPair peer;
    const auto data = veq::bytesOf("signed bytes");
    const auto der = peer.signDer(data);
    const auto raw = peer.signRaw(data);
    const auto pub = peer.publicX963();
    auto compressed = pub;
    compressed.resize(33);
    // The prefix is 0x02 for an even Y and 0x03 for an odd one, and the last byte of Y decides:
    // 0x37 gives 0x03. The result is a well-formed compressed key, so it is refused for its form.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (pub[64] & 1));
    auto flipped = der;
    // The last byte belongs to the number s, so the DER structure stays intact and just the value
    // is wrong.
    flipped[flipped.size() - 1] ^= 1;
    // The first two rows must pass; each later row changes one input of the DER or raw case, so
    // the refusal can be traced to that change.
    const struct {
        const char* name;
        veq::Bytes signature;
        veq::Bytes data;
        veq::Bytes key;
        bool valid;
    } cases[] = {
        {"DER", der, data, pub, true},
        {"raw r||s", raw, data, pub, true},
        {"other bytes", der, veq::bytesOf("other bytes"), pub, false},
        {"empty signature", {}, data, pub, false},
        {"changed DER byte", flipped, data, pub, false},
        {"raw of 63 bytes", veq::Bytes(raw.begin(), raw.end() - 1), data, pub, false},
        {"key of 64 bytes", der, data, veq::Bytes(pub.begin() + 1, pub.end()), false},
        {"compressed key", der, data, compressed, false},
        {"another key", der, data, phone::KeyPair().publicX963(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VEQKeyStore::verify(c.signature, c.data, c.key), c.valid);
    }
}

TEST(KeyStoreShared, UsesTheSessionKeyringElseSigningKeyInTheDataDirectory) {
    veqtest::ScratchDir data;
    // No session bus anywhere: the shared store must fall back to the file in the data directory.
    veqtest::ScopedEnv runtime("XDG_RUNTIME_DIR", data.path().c_str());
    veqtest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    veqtest::ScopedEnv env("VEQ_TANDREL_DATA_DIR", (data / "VEQTandrel").c_str());
    veqtest::LogCapture log;
    // Asking for the fingerprint loads the key, so this call is what triggers the fallback. The
    // environment is set up before it.
    const auto fingerprint = VEQKeyStore::shared().signingFingerprint();
    ASSERT_TRUE(fingerprint.ok()) << fingerprint.error().description();
    EXPECT_EQ(&VEQKeyStore::shared(), &VEQKeyStore::shared());
    EXPECT_EQ(veqtest::readFile(data / "VEQTandrel" / "signing.key").size(), 32u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(KeyStoreShared, FallbackFileLiesInTheDataDirectory) {
    veqtest::ScratchDir data;
    veqtest::ScopedEnv env("VEQ_TANDREL_DATA_DIR", (data / "deep" / "VEQTandrel").c_str());
    // Without an explicit directory the key store takes the data directory from the environment.
    VEQKeyStore store(std::nullopt, std::make_shared<InMemoryCredentialStore>());
    EXPECT_EQ(store.fallbackKeyPath().value(), data / "deep" / "VEQTandrel" / "signing.key");
    // No key has been requested so far, yet the directory is already there.
    EXPECT_TRUE(std::filesystem::is_directory(data / "deep" / "VEQTandrel"));
}

} // namespace

} // namespace veq
