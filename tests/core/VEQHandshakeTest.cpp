/*
 * Plays the phone's side of the pairing handshake against VEQHandshake. The phone sends hello with
 * an ephemeral key and a nonce, receives the other side's key, nonce and signature, and answers
 * with auth, a signature over a digest of all four values. Only a successful auth makes the
 * session cipher and the peer's device id available. The fixture supplies the key store and the
 * paired-device lookup, and the tests change one input at a time to fix which error comes first
 * and what state survives it.
 */
#include "VEQTandrel/core/VEQHandshake.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"

#include "support/PhoneCrypto.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace veq {

namespace {

namespace phone = veqtest::phone;
using boost::json::object;
using veq::Bytes;

constexpr const char* kDeviceId = "PHONE-1";

// Reduces a result to text, so that a success and each kind of failure can be compared as strings
// in one table column.
template <class T> std::string outcomeOf(const veq::Result<T>& result) {
    return result.ok() ? "ok" : result.error().description();
}

// Assumes that the member exists, is a string and holds valid Base64; otherwise the test ends with
// an exception.
Bytes decoded(const object& o, const char* key) { return Base64::decode(o.at(key).as_string()).value(); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A paired phone: its long-term signing key, one ephemeral key and nonce per handshake.
struct Phone {
    phone::KeyPair signing;
    phone::KeyPair ephemeral;
    Bytes nonce = phone::fromHex("11223344556677889900aabbccddeeff");

    object hello() const {
        return {{"step", "hello"}, {"e_i_pub", Base64::encode(ephemeral.publicX963())}, {"n_i", Base64::encode(nonce)}};
    }
    // Both sides must hash the same bytes in the same order: the phone's key, the other side's
    // key, the phone's nonce, the other side's nonce. Swapping any two would make the signatures
    // fail.
    Bytes digest(const object& helloAck) const {
        return phone::sha256(
            concat({ephemeral.publicX963(), decoded(helloAck, "e_m_pub"), nonce, decoded(helloAck, "n_m")}));
    }
    // The caller supplies the signature, so a test can send a forged or outdated one with an
    // otherwise correct message.
    object auth(const Bytes& signature, const char* deviceId = kDeviceId) const {
        return {{"step", "auth"}, {"device_id", deviceId}, {"sig", Base64::encode(signature)}};
    }
    // Derives a 32-byte key from the shared secret and both nonces, the phone's first. The info
    // text separates the directions: "VEQ/1 c2s" for what the phone sends and "VEQ/1 s2c" for what
    // it receives.
    Bytes key(const object& helloAck, const char* info) const {
        return phone::hkdfSha256(ephemeral.sharedSecret(decoded(helloAck, "e_m_pub")),
                                 concat({nonce, decoded(helloAck, "n_m")}), info, 32);
    }
};

// Members are initialised in the order of declaration, which matters here: the key store needs the
// directory and the credentials, and the paired map needs the phone's signing key.
struct HandshakeTest : ::testing::Test {
    veqtest::ScratchDir dir;
    std::shared_ptr<platform::InMemoryCredentialStore> credentials =
        std::make_shared<platform::InMemoryCredentialStore>();
    VEQKeyStore keyStore{dir.path(), credentials};
    Phone phone;
    std::map<std::string, Bytes> paired{{kDeviceId, phone.signing.publicX963()}};
    // Counts calls of the lookup, so a test can show that a malformed auth is refused before the
    // paired devices are consulted.
    int lookups = 0;

    // The lookup captures the fixture and reads the map on each call, so changing the map affects
    // a handshake that already exists. The handshake must not outlive the fixture.
    std::unique_ptr<VEQHandshake> make() {
        auto made = VEQHandshake::make(keyStore, [this](const std::string& id) -> std::optional<Bytes> {
            ++lookups;
            auto it = paired.find(id);
            if (it == paired.end()) return std::nullopt;
            return it->second;
        });
        return std::move(made.value());
    }
};

TEST_F(HandshakeTest, HelloAndAuthAgreeOnKeysWithThePhone) {
    auto handshake = make();
    const auto ack = handshake->handleHello(phone.hello());
    ASSERT_TRUE(ack.ok()) << outcomeOf(ack);
    // The reply holds exactly the other side's key, its nonce and its signature. The sizes below
    // are an uncompressed P-256 point (1 + 32 + 32 = 65 bytes) and a 16-byte nonce.
    EXPECT_EQ(ack->size(), 3u);
    EXPECT_EQ(decoded(*ack, "e_m_pub").size(), 65u);
    EXPECT_EQ(decoded(*ack, "n_m").size(), 16u);
    // The Mac proves its long-term key, the one the pairing string carries.
    EXPECT_TRUE(phone::verifyHashed(keyStore.signingPublicKeyData().value(), decoded(*ack, "sig"), phone.digest(*ack)));

    ASSERT_EQ(outcomeOf(handshake->handleAuth(phone.auth(phone.signing.signDer(phone.digest(*ack))))), "ok");
    ASSERT_NE(handshake->cipher(), nullptr);
    EXPECT_EQ(handshake->peerDeviceId(), std::optional<std::string>(kDeviceId));

    // Traffic is checked in both directions, each with the key the phone derived itself. The
    // phone's first box uses an all-zero 12-byte nonce.
    const Bytes request = veq::bytesOf(R"({"id":1,"method":"ping"})");
    EXPECT_EQ(handshake->cipher()->open(phone::sealBox(phone.key(*ack, "VEQ/1 c2s"), Bytes(12, 0), request)).value(),
              request);
    Bytes reply;
    EXPECT_TRUE(phone::openBox(phone.key(*ack, "VEQ/1 s2c"), handshake->cipher()->seal(request).value(), reply));
    EXPECT_EQ(reply, request);
}

// Signatures are accepted in raw form as well as in DER. An empty nonce is allowed too and simply
// adds no bytes to the digest or the key derivation, so both sides still agree.
TEST_F(HandshakeTest, RawSignatureAndEmptyPhoneNonceAreAccepted) {
    phone.nonce.clear();
    auto handshake = make();
    object hello = phone.hello();
    hello["n_i"] = "";
    const auto ack = handshake->handleHello(hello).value();
    ASSERT_EQ(outcomeOf(handshake->handleAuth(phone.auth(phone.signing.signRaw(phone.digest(ack))))), "ok");
    Bytes reply;
    EXPECT_TRUE(
        phone::openBox(phone.key(ack, "VEQ/1 s2c"), handshake->cipher()->seal(veq::bytesOf("x")).value(), reply));
}

// The order is key present, nonce present, then key format. That is why a one-byte key without a
// nonce reports the missing nonce, and only with a nonce reports the wrong size. Wrong types and
// invalid Base64 count as missing, whereas an empty string is present and decodes to 0 bytes.
TEST_F(HandshakeTest, HelloFailuresInCheckOrder) {
    const std::string point = Base64::encode(phone.ephemeral.publicX963());
    Bytes prefix02 = phone.ephemeral.publicX963();
    // Keeps the length at 65 but replaces the 0x04 that marks an uncompressed point, so only the
    // prefix check can refuse it.
    prefix02[0] = 0x02;
    const struct {
        const char* name;
        object hello;
        std::string outcome;
    } cases[] = {
        {"no members", {}, "HANDSHAKE_FAILED: HELLO_MISSING_E_I_PUB"},
        {"e_i_pub a number", {{"e_i_pub", 65}, {"n_i", ""}}, "HANDSHAKE_FAILED: HELLO_MISSING_E_I_PUB"},
        {"e_i_pub not Base64", {{"e_i_pub", "not base64!"}, {"n_i", ""}}, "HANDSHAKE_FAILED: HELLO_MISSING_E_I_PUB"},
        {"e_i_pub unpadded", {{"e_i_pub", "AQ"}, {"n_i", ""}}, "HANDSHAKE_FAILED: HELLO_MISSING_E_I_PUB"},
        {"one byte, no n_i", {{"e_i_pub", "AQ=="}}, "HANDSHAKE_FAILED: HELLO_MISSING_N_I"},
        {"n_i null", {{"e_i_pub", point}, {"n_i", nullptr}}, "HANDSHAKE_FAILED: HELLO_MISSING_N_I"},
        {"n_i with a line feed", {{"e_i_pub", point}, {"n_i", "AAAA\n"}}, "HANDSHAKE_FAILED: HELLO_MISSING_N_I"},
        {"one byte", {{"e_i_pub", "AQ=="}, {"n_i", "AAAA"}}, "HANDSHAKE_FAILED: E_I_PUB_NOT_X963_65(count=1)"},
        {"empty key", {{"e_i_pub", ""}, {"n_i", "AAAA"}}, "HANDSHAKE_FAILED: E_I_PUB_NOT_X963_65(count=0)"},
        {"65 bytes starting 0x02",
         {{"e_i_pub", Base64::encode(prefix02)}, {"n_i", ""}},
         "HANDSHAKE_FAILED: E_I_PUB_NOT_X963_65(count=65)"},
        {"66 bytes",
         {{"e_i_pub", Base64::encode(concat({phone.ephemeral.publicX963(), {0}}))}, {"n_i", ""}},
         "HANDSHAKE_FAILED: E_I_PUB_NOT_X963_65(count=66)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handshake for each case keeps a hello from one case out of the next.
        auto handshake = make();
        EXPECT_EQ(outcomeOf(handshake->handleHello(c.hello)), c.outcome);
        // A refused hello stores nothing: auth still finds no hello.
        EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(Bytes(64, 1)))), "HANDSHAKE_FAILED: AUTH_BEFORE_HELLO");
    }
}

// The order is device id, signature present, hello seen, device paired, signature valid. The
// lookup count shows how far each case got: 0 for the first three checks and 1 once the paired
// devices were asked.
TEST_F(HandshakeTest, AuthFailuresInCheckOrder) {
    auto helloedHandshake = [&] {
        auto handshake = make();
        EXPECT_TRUE(handshake->handleHello(phone.hello()).ok());
        return handshake;
    };
    // "AAAA" is valid Base64 for three zero bytes, so it passes as present but cannot verify as a
    // signature.
    const object goodSigMissingId{{"sig", "AAAA"}};
    const struct {
        const char* name;
        bool hello;
        object auth;
        std::string outcome;
        int lookups;
    } cases[] = {
        {"device_id missing", true, goodSigMissingId, "HANDSHAKE_FAILED: AUTH_MISSING_DEVICE_ID", 0},
        {"device_id empty", true, {{"device_id", ""}, {"sig", "AAAA"}}, "HANDSHAKE_FAILED: AUTH_MISSING_DEVICE_ID", 0},
        {"device_id a number",
         true,
         {{"device_id", 7}, {"sig", "AAAA"}},
         "HANDSHAKE_FAILED: AUTH_MISSING_DEVICE_ID",
         0},
        {"sig missing", true, {{"device_id", kDeviceId}}, "HANDSHAKE_FAILED: AUTH_MISSING_SIG", 0},
        {"sig not Base64", true, {{"device_id", kDeviceId}, {"sig", "@@@@"}}, "HANDSHAKE_FAILED: AUTH_MISSING_SIG", 0},
        {"before hello", false, {{"device_id", kDeviceId}, {"sig", "AAAA"}}, "HANDSHAKE_FAILED: AUTH_BEFORE_HELLO", 0},
        {"unknown device, no signature check", true, {{"device_id", "STRANGER"}, {"sig", ""}}, "NOT_PAIRED", 1},
        {"garbage signature",
         true,
         {{"device_id", kDeviceId}, {"sig", "AAAA"}},
         "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID",
         1},
        {"empty signature",
         true,
         {{"device_id", kDeviceId}, {"sig", ""}},
         "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lookups = 0;
        auto handshake = c.hello ? helloedHandshake() : make();
        EXPECT_EQ(outcomeOf(handshake->handleAuth(c.auth)), c.outcome);
        EXPECT_EQ(lookups, c.lookups);
        // After any failure neither a cipher nor a peer id may be visible, even when the device
        // itself was found.
        EXPECT_EQ(handshake->cipher(), nullptr);
        EXPECT_FALSE(handshake->peerDeviceId().has_value());
    }
}

// Two hellos go through one handshake, and the signature must cover the values of the second. A
// wrong signature does not end the handshake, so the correct one is still accepted after three
// refusals.
TEST_F(HandshakeTest, SignatureMustComeFromThePairedKeyOverTheLatestHello) {
    phone::KeyPair impostor;
    auto handshake = make();
    const auto firstAck = handshake->handleHello(phone.hello()).value();
    const Bytes firstDigest = phone.digest(firstAck);

    const phone::KeyPair secondEphemeral;
    const Bytes secondNonce = phone::fromHex("ffeeddccbbaa99887766554433221100");
    const auto secondAck = handshake
                               ->handleHello({{"e_i_pub", Base64::encode(secondEphemeral.publicX963())},
                                              {"n_i", Base64::encode(secondNonce)}})
                               .value();
    const Bytes secondDigest = phone::sha256(
        concat({secondEphemeral.publicX963(), decoded(secondAck, "e_m_pub"), secondNonce, decoded(secondAck, "n_m")}));
    // The handshake's own key and nonce stay the same for its lifetime; the two digests differ
    // only through the phone's values.
    EXPECT_EQ(secondAck.at("e_m_pub"), firstAck.at("e_m_pub"));
    EXPECT_EQ(secondAck.at("n_m"), firstAck.at("n_m"));

    EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(phone.signing.signDer(firstDigest)))),
              "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID");
    EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(impostor.signDer(secondDigest)))),
              "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID");
    // Ten bytes cannot be a public key. The correct signature is refused in the same way as a
    // wrong one, without a separate error or a crash.
    paired[kDeviceId] = Bytes(10, 4);
    EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(phone.signing.signDer(secondDigest)))),
              "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID")
        << "a stored key that does not parse";
    paired[kDeviceId] = phone.signing.publicX963();
    EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(phone.signing.signDer(secondDigest)))), "ok");
}

TEST_F(HandshakeTest, OffCurveEphemeralKeyFailsInTheKeyAgreement) {
    Bytes offCurve = phone.ephemeral.publicX963();
    // Flipping the lowest bit of Y moves the point off the curve but keeps 65 bytes and the 0x04
    // prefix, so hello, which checks only the format, still accepts it.
    offCurve[64] ^= 1;
    auto handshake = make();
    object hello = phone.hello();
    hello["e_i_pub"] = Base64::encode(offCurve);
    const auto ack = handshake->handleHello(hello).value();
    // The digest uses the altered key, so the signature is valid and the failure can come only
    // from the key agreement.
    const Bytes digest = phone::sha256(concat({offCurve, decoded(ack, "e_m_pub"), phone.nonce, decoded(ack, "n_m")}));
    EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(phone.signing.signDer(digest)))),
              "CRYPTO_FAILED: ECDH_FAILED");
    EXPECT_EQ(handshake->cipher(), nullptr);
}

// Repeating an auth that was valid the first time must not build a second cipher. A new one under
// the same keys would restart its counter and use nonce 0 twice.
TEST_F(HandshakeTest, SecondAuthIsRefusedAndNeverReplacesTheCipher) {
    auto handshake = make();
    const auto ack = handshake->handleHello(phone.hello()).value();
    const object auth = phone.auth(phone.signing.signDer(phone.digest(ack)));
    ASSERT_TRUE(handshake->handleAuth(auth).ok());
    VEQSessionCipher* cipher = handshake->cipher();
    ASSERT_TRUE(cipher->seal(veq::bytesOf("first")).ok());

    EXPECT_EQ(outcomeOf(handshake->handleAuth(auth)), "HANDSHAKE_FAILED: AUTH_ALREADY_DONE");
    EXPECT_EQ(handshake->cipher(), cipher);
    const auto box = cipher->seal(veq::bytesOf("second")).value();
    // A sealed box starts with its 12-byte nonce, which is the send counter. "first" used 0, so
    // "second" must carry 1.
    EXPECT_EQ(phone::toHex(Bytes(box.begin(), box.begin() + 12)), "000000000000000000000001")
        << "the send counter carries on, so no nonce repeats";
}

TEST_F(HandshakeTest, SigningFailurePassesOnAndKeepsThePhoneValues) {
    // A key file of 31 bytes makes signing fail, although the key store itself was already
    // constructed without trouble.
    veqtest::writeFile(dir / "signing.key", std::string(31, 'x'));
    auto handshake = make();
    EXPECT_EQ(outcomeOf(handshake->handleHello(phone.hello())), "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)");
    // If the values had been dropped, this would report AUTH_BEFORE_HELLO instead.
    EXPECT_EQ(outcomeOf(handshake->handleAuth(phone.auth(Bytes(64, 1)))), "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID")
        << "the hello's values were stored before signing";
}

// The random source is injected: one that reports failure must prevent the handshake from being
// created at all, and one that fills in 0xab shows that its 16 bytes are sent unchanged as n_m.
TEST_F(HandshakeTest, CreationFailsWithoutRandomNonce) {
    // The lookup can stay empty because this test never gets as far as auth.
    auto made = VEQHandshake::make(keyStore, {}, [](std::span<std::uint8_t>) { return false; });
    EXPECT_EQ(outcomeOf(made), "CRYPTO_FAILED: NONCE_RANDOM_FAILED");
    auto fixed = VEQHandshake::make(keyStore, {}, [](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0xab);
        return true;
    });
    ASSERT_TRUE(fixed.ok());
    EXPECT_EQ((*fixed)->handleHello(phone.hello()).value().at("n_m").as_string(), Base64::encode(Bytes(16, 0xab)));
}

} // namespace

} // namespace veq
