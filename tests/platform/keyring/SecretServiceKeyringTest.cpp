// Runs inside tests/tools/private-keyring: a private session bus with a real, unlocked gnome-keyring.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/SecretServiceCredentialStore.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

namespace veq {

namespace {

using platform::CredentialStore;
using Status = CredentialStore::Status;
using veq::Bytes;

// Locking and unlocking act on this collection alone, so the items under test have to live in it
// for the locked cases to mean anything.
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kPassword = "veq-test"; // private-keyring unlocks its keyring with this

// Items are looked at through libsecret's own simple API with the generic schema, as another
// program would see them.
const SecretSchema* genericSchema() {
    static const SecretSchema schema = [] {
        // Zeroed so that the unused attribute slots have a null name, which is how libsecret finds
        // the end of the list.
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        // Matches on service and account only, so an item is found whatever schema name its writer
        // recorded.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// An error and an absent item both give nullopt, so the tests that check for absence after locking
// unlock the keyring first.
std::optional<Bytes> lookupItem(const char* service, const char* account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(genericSchema(), nullptr, &error, "service", service,
                                                            "account", account, nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize n = 0;
    const gchar* bytes = secret_value_get(value, &n);
    // Copies by length because a key may contain zero bytes, and before the unref because the
    // bytes belong to value.
    Bytes out(bytes, bytes + n);
    secret_value_unref(value);
    return out;
}

// Plays the other program that writes an item. It returns void because ASSERT_TRUE can only be
// used in such a function.
void storeItem(const char* service, const char* account, const Bytes& bytes) {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "application/octet-stream");
    ASSERT_TRUE(secret_password_store_binary_sync(genericSchema(), SECRET_COLLECTION_DEFAULT, "test item", value,
                                                  nullptr, nullptr, "service", service, "account", account, nullptr));
    secret_value_unref(value);
}

void clearItems(const char* service, const char* account) {
    // Repeats until a call reports that nothing was removed, so duplicates go too. An error also
    // returns false, which ends the loop instead of spinning.
    while (secret_password_clear_sync(genericSchema(), nullptr, nullptr, "service", service, "account", account,
                                      nullptr)) {}
}

// One connection for the whole run: a Secret Service session belongs to the connection that opened it.
GVariant* callBus(const char* path, const char* interface, const char* method, GVariant* args) {
    // Connected on the first call and then kept, so the bus address must be in place by then;
    // SetUp checks for it beforehand.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    // The call takes over the floating args, so callers do not free them. The reply belongs to the
    // caller and is null after an error, which has by then been recorded as a test failure.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

void lockLogin() {
    // The null entry ends the array for the "^ao" format.
    const gchar* paths[] = {kLogin, nullptr};
    if (GVariant* r = callBus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new("(^ao)", paths)))
        g_variant_unref(r);
}

// gnome-keyring's own way to unlock with the password, without any prompt.
void unlockLogin() {
    // A plain session agrees on no encryption key, so its input is an empty string and its output
    // is ignored.
    GVariant* opened = callBus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                               g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    const gchar* session = nullptr;
    GVariant* ignored = nullptr;
    // "&o" borrows the path from opened, so opened must stay alive until the secret has been
    // built.
    g_variant_get(opened, "(v&o)", &ignored, &session);
    // The Secret Service layout of a secret: session, parameters, value, content type. Parameters
    // are empty in a plain session, and the value is the 8 password bytes without the closing NUL.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1), "text/plain");
    // The "@" inserts the finished secret and takes over its floating reference, so it has no
    // unref of its own.
    if (GVariant* r = callBus("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                              "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret)))
        g_variant_unref(r);
    g_variant_unref(ignored);
    g_variant_unref(opened);
}

struct KeyringTest : ::testing::Test {
    // Passed to libsecret as C strings, so the constants behind both pointers must end in a NUL.
    const char* service = VEQKeyStore::keychainService.data();
    const char* account = VEQKeyStore::identityAccount.data();
    veqtest::ScratchDir dir;

    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside tests/tools/private-keyring";
        // Unlocking comes before clearing because items in a locked collection cannot simply be
        // deleted. All tests share one keyring, so leftovers of an earlier test would change the
        // next.
        unlockLogin();
        clearItems(service, account);
        clearItems("veq.test", "other");
    }
    // Runs even when an assertion ended the test early, so a keyring locked by that test does not
    // stay locked for the next.
    void TearDown() override { unlockLogin(); }
};

TEST_F(KeyringTest, AddsReadsAndNeverReplacesAnItem) {
    platform::SecretServiceCredentialStore store;
    EXPECT_EQ(store.read("veq.test", "other").status, Status::notFound);
    // The 0 and the 255 would expose a value cut at a NUL or damaged by text conversion.
    const Bytes first{1, 2, 3, 0, 255};
    EXPECT_EQ(store.add("veq.test", "other", first).status, Status::ok);
    const auto read = store.read("veq.test", "other");
    EXPECT_EQ(read.status, Status::ok);
    EXPECT_EQ(read.value, first);
    // Reading through libsecret as well shows that the attributes and bytes are what another
    // program expects, not just what the store itself can read back.
    EXPECT_EQ(lookupItem("veq.test", "other"), first);

    const auto again = store.add("veq.test", "other", Bytes{9, 9});
    EXPECT_EQ(again.status, Status::failed);
    EXPECT_EQ(again.reason, "item exists");
    // The refused add must leave the first value untouched; replacing it would lose a key.
    EXPECT_EQ(lookupItem("veq.test", "other"), first);
}

TEST_F(KeyringTest, KeyStoreInstancesShareOneItemAndWriteNoFile) {
    veqtest::ScratchDir other;
    auto credentials = std::make_shared<platform::SecretServiceCredentialStore>();
    VEQKeyStore a(dir.path(), credentials);
    // A separate credential store and data directory, so the key can only reach b through the
    // keyring.
    VEQKeyStore b(other.path(), std::make_shared<platform::SecretServiceCredentialStore>());
    veqtest::LogCapture log;
    const auto keyA = a.signingPublicKeyData();
    ASSERT_TRUE(keyA.ok()) << keyA.error().description();
    const auto keyB = b.signingPublicKeyData();
    ASSERT_TRUE(keyB.ok()) << keyB.error().description();
    EXPECT_EQ(*keyA, *keyB);
    EXPECT_FALSE(std::filesystem::exists(dir / "signing.key"));
    EXPECT_FALSE(std::filesystem::exists(other / "signing.key"));
    // An empty log shows that neither instance took the file fallback, which does log.
    EXPECT_TRUE(log.lines().empty());

    const auto stored = lookupItem(service, account);
    ASSERT_TRUE(stored.has_value());
    // The item holds the raw private scalar, from which the same public key can be derived.
    EXPECT_EQ(platform::P256PrivateKey::fromRawScalar(*stored)->publicKeyX963(), *keyA);
}

TEST_F(KeyringTest, KeyStoredByAnotherProgramIsTheIdentity) {
    const Bytes raw = platform::P256PrivateKey::generate()->rawScalar();
    storeItem(service, account, raw);
    VEQKeyStore store(dir.path(), std::make_shared<platform::SecretServiceCredentialStore>());
    EXPECT_EQ(store.signingPublicKeyData().value(), platform::P256PrivateKey::fromRawScalar(raw)->publicKeyX963());

    clearItems(service, account);
    // A P-256 scalar has 32 bytes, so 31 cannot be a key. The same store returned a good key a
    // moment ago, so it must read the item again, and it reports the damage instead of making a
    // new key.
    storeItem(service, account, Bytes(31, 7));
    EXPECT_EQ(store.signingPublicKeyData().error().description(), "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(keychain)");
}

TEST_F(KeyringTest, LockedKeyringFailsTheLoadAndMakesNoKey) {
    auto credentials = std::make_shared<platform::SecretServiceCredentialStore>();
    VEQKeyStore store(dir.path(), credentials);
    // Asking for the key while the keyring is open creates the item that the lock then hides.
    const auto identity = store.signingPublicKeyData().value();
    lockLogin();

    // The item is there but locked: a new key would silently change the machine's identity.
    EXPECT_EQ(store.signingPublicKeyData().error().description(),
              "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(keyring locked)");
    // No item and a locked keyring: the new key cannot be stored without a prompt.
    const auto added = credentials->add("veq.test", "other", Bytes{1});
    EXPECT_EQ(added.status, Status::failed);
    EXPECT_EQ(added.reason, "keyring locked");
    EXPECT_FALSE(std::filesystem::exists(dir / "signing.key"));

    unlockLogin();
    // The same identity after unlocking shows that the failed load replaced nothing.
    EXPECT_EQ(store.signingPublicKeyData().value(), identity);
    EXPECT_FALSE(lookupItem("veq.test", "other").has_value());
}

// Here no item exists, yet the answer is the same as for a hidden one: a locked keyring must not
// be taken for an empty one, or a new key would be made.
TEST_F(KeyringTest, LockedKeyringWithoutItemMakesNoKeyEither) {
    lockLogin();
    VEQKeyStore store(dir.path(), std::make_shared<platform::SecretServiceCredentialStore>());
    EXPECT_EQ(store.signingPublicKeyData().error().description(),
              "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(keyring locked)");
    EXPECT_FALSE(std::filesystem::exists(dir / "signing.key"));
    // Unlocked before the lookup, so that finding nothing means the item is absent rather than
    // locked away.
    unlockLogin();
    EXPECT_FALSE(lookupItem(service, account).has_value());
}

} // namespace

} // namespace veq
