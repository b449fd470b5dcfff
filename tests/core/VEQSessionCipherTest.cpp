/*
 * Checks the session cipher and the key agreement that feeds it, once against fixed vectors and
 * then against a simulated phone. Data takes one path throughout: an ECDH secret and two nonces go
 * through HKDF with a direction label, and the resulting keys seal or open boxes laid out as
 * nonce, ciphertext, tag. The Mac seals under "VEQ/1 s2c" and opens under "VEQ/1 c2s", so the
 * phone side uses the labels the other way round. The send counter lives in the cipher, so a test
 * that expects exact nonces must start from a new cipher and count its seals.
 */
#include "VEQTandrel/core/VEQSessionCipher.h"

#include "support/PhoneCrypto.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace veq {

namespace {

namespace phone = veqtest::phone;
using phone::fromHex;
using phone::toHex;
using veq::Bytes;

// Folds success and failure into one string, so a single comparison checks both that a call failed
// and its exact error text.
std::string detailOf(const veq::Result<Bytes>& result) { return result.ok() ? "ok" : result.error().description(); }

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One fixed session computed with Node.js 20's crypto module, not with this code:
//   const c = require('crypto');
//   const em = c.createECDH('prime256v1'); em.setPrivateKey(Buffer.from(kMacEphemeral, 'hex'));
//   const ei = c.createECDH('prime256v1'); ei.setPrivateKey(Buffer.from(kPhoneEphemeral, 'hex'));
//   const secret = ei.computeSecret(em.getPublicKey());
//   const salt = Buffer.concat([ni, nm]);
//   const s2c = c.hkdfSync('sha256', secret, salt, 'VEQ/1 s2c', 32);   // and 'VEQ/1 c2s'
//   nonce = 4 zero bytes || counter as 64-bit big-endian;
//   c.createCipheriv('aes-256-gcm', key, nonce) -> nonce || update(text) || final() || getAuthTag()
namespace golden {
const char* kMacEphemeral = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// 65 bytes in X9.63 form: the 0x04 prefix, then 32 bytes each of X and Y.
const char* kPhonePublic = "041ccbe91c075fc7f4f033bfa248db8fccd3565de94bbfb12f3c59ff46c271bf83"
                           "ce4014c68811f9a21a1fdb2c0e6113e06db7ca93b7404e78dc7ccd5ca89a4ca9";
const char* kNonceI = "000102030405060708090a0b0c0d0e0f";
const char* kNonceM = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char* kSecret = "8744ea727cf7ce73ebeeddb8bcd1a72e04d861bd33e9d7eeeef0c2620dff9825";
const char* kMacText = R"({"id":1,"ok":true,"data":{}})";
// The sizes add up as 12 nonce bytes (counter 0), 28 ciphertext bytes for the 28-character text,
// and a 16-byte tag, 56 in all.
const char* kMacBox0 = "0000000000000000000000004dfe7ac55d90b82b4b04596dc333c48fd9d30553d6087a736eb45623c2617e10"
                       "65fda3e845fa91f6c325773a";
const char* kPhoneText = R"({"id":1,"method":"ping","params":{}})";
const char* kPhoneBox0 = "00000000000000000000000039b009b860b53c91154b9674abe39dfc04e3a14177d5e7b518fcf3897af62e2e"
                         "7bb5084a5e0ae5e6582c9bb86c17edd741edbbfa";
} // namespace golden

TEST(VEQSessionCipher, GoldenSessionMatchesAnIndependentImplementation) {
    const auto macKey = platform::P256PrivateKey::fromRawScalar(fromHex(golden::kMacEphemeral));
    ASSERT_TRUE(macKey);
    const auto secret = VEQECDH::sharedSecret(*macKey, fromHex(golden::kPhonePublic));
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(toHex(*secret), golden::kSecret);

    auto cipher = VEQSessionCipher::make(*secret, fromHex(golden::kNonceI), fromHex(golden::kNonceM));
    ASSERT_TRUE(cipher.ok());
    // This has to be the first seal on the cipher. A seal before it would move the counter to 1
    // and change the nonce, ciphertext and tag.
    const auto box = (*cipher)->seal(veq::bytesOf(golden::kMacText));
    ASSERT_TRUE(box.ok());
    EXPECT_EQ(toHex(*box), golden::kMacBox0);
    // This box also carries nonce zero, which is no clash with the one above because the two
    // directions use different keys.
    const auto opened = (*cipher)->open(fromHex(golden::kPhoneBox0));
    ASSERT_TRUE(opened.ok()) << detailOf(opened);
    EXPECT_EQ(textOf(*opened), golden::kPhoneText);
}

// The phone's side: the same agreement and derivation through OpenSSL's other interfaces.
struct PhoneSide {
    phone::KeyPair ephemeral;
    Bytes nonceI = fromHex("0f0e0d0c0b0a09080706050403020100");
    Bytes nonceM = fromHex("101112131415161718191a1b1c1d1e1f");
    platform::P256PrivateKey macEphemeral = *platform::P256PrivateKey::generate();

    // The order is fixed: nonceI first, then nonceM. Swapping them gives another salt and so other
    // keys than the Mac derives.
    Bytes salt() const {
        Bytes s = nonceI;
        s.insert(s.end(), nonceM.begin(), nonceM.end());
        return s;
    }
    // Reaches the Mac's secret from the opposite halves, the phone's private key and the Mac's
    // public key. The label alone picks the direction, and 32 bytes is the AES-256 key size.
    Bytes key(const char* info) const {
        return phone::hkdfSha256(ephemeral.sharedSecret(macEphemeral.publicKeyX963()), salt(), info, 32);
    }
    // Each call builds a new cipher from the current field values, so a test must change the
    // nonces before calling it. The result is moved out because a unique_ptr cannot be copied.
    std::unique_ptr<VEQSessionCipher> macCipher() const {
        auto secret = VEQECDH::sharedSecret(macEphemeral, ephemeral.publicX963());
        return std::move(VEQSessionCipher::make(secret.value(), nonceI, nonceM).value());
    }
};

TEST(VEQSessionCipher, EachDirectionOpensOnlyWithItsOwnKey) {
    PhoneSide phoneSide;
    auto mac = phoneSide.macCipher();
    const Bytes nonce(12, 0);
    const Bytes request = veq::bytesOf(R"({"id":7,"method":"session.list"})");

    const auto fromPhone = mac->open(phone::sealBox(phoneSide.key("VEQ/1 c2s"), nonce, request));
    ASSERT_TRUE(fromPhone.ok());
    EXPECT_EQ(*fromPhone, request);
    // Nonce and plaintext are the same as in the box that just opened, so the key is the sole
    // reason for this failure.
    EXPECT_EQ(detailOf(mac->open(phone::sealBox(phoneSide.key("VEQ/1 s2c"), nonce, request))),
              "CRYPTO_FAILED: AUTH_TAG_MISMATCH");

    const auto box = mac->seal(request);
    ASSERT_TRUE(box.ok());
    Bytes plaintext;
    EXPECT_TRUE(phone::openBox(phoneSide.key("VEQ/1 s2c"), *box, plaintext));
    EXPECT_EQ(plaintext, request);
    // The reverse check on the phone's side: a box from the Mac must not open under the key meant
    // for phone-to-Mac traffic.
    EXPECT_FALSE(phone::openBox(phoneSide.key("VEQ/1 c2s"), *box, plaintext));
    EXPECT_EQ(detailOf(mac->open(*box)), "CRYPTO_FAILED: AUTH_TAG_MISMATCH") << "the Mac cannot open its own boxes";
}

TEST(VEQSessionCipher, EmptyPhoneNonceMakesTheSaltTheMacNonceAlone) {
    PhoneSide phoneSide;
    // Cleared before macCipher() runs, since both sides read nonceI when they derive their keys.
    phoneSide.nonceI.clear();
    auto mac = phoneSide.macCipher();
    const auto box = mac->seal(veq::bytesOf("x"));
    Bytes plaintext;
    ASSERT_TRUE(box.ok());
    // nonceM goes in directly as the salt instead of through salt(), so the expected key does not
    // depend on that helper's concatenation.
    EXPECT_TRUE(
        phone::openBox(phone::hkdfSha256(phoneSide.ephemeral.sharedSecret(phoneSide.macEphemeral.publicKeyX963()),
                                         phoneSide.nonceM, "VEQ/1 s2c", 32),
                       *box, plaintext));
}

TEST(VEQSessionCipher, NoncesCountUpFromZeroAndWrap) {
    auto mac = PhoneSide().macCipher();
    // Every call seals once and so uses up one counter value. The nonce is read from the first 12
    // bytes of the box.
    const auto nextNonce = [&] {
        const auto box = mac->seal(veq::bytesOf("p")).value();
        return toHex(Bytes(box.begin(), box.begin() + 12));
    };
    EXPECT_EQ(nextNonce(), "000000000000000000000000");
    EXPECT_EQ(nextNonce(), "000000000000000000000001");
    // Eight different bytes expose a wrong byte order: big-endian ends the nonce in
    // 0102030405060708, little-endian would end it in 0807060504030201.
    mac->setSendCounterForTesting(0x0102030405060708);
    EXPECT_EQ(nextNonce(), "000000000102030405060708");
    // The largest counter value is still used, and the seal after it wraps to zero without
    // carrying into the four leading zero bytes.
    mac->setSendCounterForTesting(UINT64_MAX);
    EXPECT_EQ(nextNonce(), "00000000ffffffffffffffff");
    EXPECT_EQ(nextNonce(), "000000000000000000000000");
}

TEST(VEQSessionCipher, BoxIsPlaintextPlus28AndOpensRepeatedly) {
    PhoneSide phoneSide;
    auto mac = phoneSide.macCipher();
    // The sizes sit around the 16-byte AES block. GCM adds no padding, so 15, 16 and 17 bytes give
    // boxes of 43, 44 and 45 bytes, the extra 28 being the 12-byte nonce and the 16-byte tag.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        SCOPED_TRACE(size);
        const Bytes plaintext(size, 0x5a);
        const auto box = phone::sealBox(phoneSide.key("VEQ/1 c2s"), Bytes(12, 3), plaintext);
        EXPECT_EQ(mac->seal(plaintext).value().size(), size + 28);
        // The second pass shows that opening a box does not use it up: the same nonce is accepted
        // again by the same cipher.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(mac->open(box).value(), plaintext);
    }
}

TEST(VEQSessionCipher, AnythingThatDoesNotOpenIsAuthTagMismatch) {
    PhoneSide phoneSide;
    auto mac = phoneSide.macCipher();
    const Bytes key = phoneSide.key("VEQ/1 c2s");
    const Bytes box = phone::sealBox(key, Bytes(12, 9), veq::bytesOf("hello phone"), veq::bytesOf("aad"));
    // Proves the unchanged box opens with this associated data, so each rejection below comes from
    // the one thing that was altered.
    ASSERT_TRUE(mac->open(box, veq::bytesOf("aad")).ok());

    std::vector<std::pair<std::string, Bytes>> bad;
    // The box is 39 bytes, so the loop covers the nonce (0 to 11), the 11 ciphertext bytes (12 to
    // 22) and the tag (23 to 38).
    for (std::size_t i = 0; i < box.size(); ++i) {
        Bytes changed = box;
        changed[i] ^= 0x80;
        bad.emplace_back("byte " + std::to_string(i) + " changed", changed);
    }
    bad.emplace_back("empty", Bytes{});
    // One byte short of 28, the smallest box that can hold a nonce and a tag. It must give the
    // same error as a wrong tag, not one of its own.
    bad.emplace_back("27 bytes", Bytes(box.begin(), box.begin() + 27));
    bad.emplace_back("tag cut", Bytes(box.begin(), box.end() - 1));
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(detailOf(mac->open(bytes, veq::bytesOf("aad"))), "CRYPTO_FAILED: AUTH_TAG_MISMATCH");
    }
    // Associated data is not carried in the box, so both sides must supply identical bytes:
    // leaving it out, changing a letter or adding a space all fail.
    for (const char* aad : {"", "aae", "aad "}) {
        SCOPED_TRACE(aad);
        EXPECT_EQ(detailOf(mac->open(box, veq::bytesOf(aad))), "CRYPTO_FAILED: AUTH_TAG_MISMATCH");
    }
    // 28 bytes is an empty plaintext, which only the right tag opens.
    EXPECT_EQ(mac->open(phone::sealBox(key, Bytes(12, 1), {})).value(), Bytes{});
}

TEST(VEQSessionCipher, ConcurrentSealsNeverShareANonce) {
    auto mac = PhoneSide().macCipher();
    constexpr int kThreads = 8, kSeals = 250;
    // Sized before any thread starts, so the element references the threads capture stay valid.
    // Each thread appends to its own vector, which is why no lock is needed here.
    std::vector<std::vector<std::string>> nonces(kThreads);
    std::vector<std::thread> threads;
    for (auto& mine : nonces)
        threads.emplace_back([&mac, &mine] {
            for (int i = 0; i < kSeals; ++i) {
                const auto box = mac->seal(veq::bytesOf("x")).value();
                mine.push_back(toHex(Bytes(box.begin(), box.begin() + 12)));
            }
        });
    for (auto& t : threads)
        t.join();
    // Read only after every join. A repeated nonce would collapse in the set and leave fewer than
    // 8 * 250 = 2000 entries.
    std::set<std::string> distinct;
    for (const auto& mine : nonces)
        distinct.insert(mine.begin(), mine.end());
    EXPECT_EQ(distinct.size(), std::size_t{kThreads * kSeals});
    // The 2000 seals used counters 0 to 1999, so the next must be 2000, which is 0x7d0. This also
    // catches skipped values, which the distinct count would not.
    const auto next = mac->seal({}).value();
    EXPECT_EQ(toHex(Bytes(next.begin(), next.begin() + 12)), "0000000000000000000007d0") << "2000 seals counted";
}

// Separates two kinds of refusal. A key of the wrong length or prefix is reported with its byte
// count, while a well-formed key that is no curve point fails in the agreement itself.
TEST(VEQECDH, RefusesPeerKeysThatAreNotUncompressedCurvePoints) {
    const auto mine = *platform::P256PrivateKey::generate();
    Bytes point = phone::KeyPair().publicX963();
    Bytes compressedPrefix = point;
    compressedPrefix[0] = 0x02;
    Bytes offCurve = point;
    // Byte 40 lies in Y, which fills bytes 33 to 64. An X has just two valid Y values, y and p -
    // y, of opposite parity; this flip keeps the parity, so the result cannot be the other valid
    // one.
    offCurve[40] ^= 0x01;
    // The last row is the control: the untouched point must be accepted, which ties the other
    // failures to their edits.
    const struct {
        const char* name;
        Bytes peer;
        std::string detail;
    } cases[] = {
        {"64 bytes", Bytes(point.begin() + 1, point.end()), "CRYPTO_FAILED: PEER_KEY_NOT_X963_65BYTES(count=64)"},
        {"65 bytes starting 0x02", compressedPrefix, "CRYPTO_FAILED: PEER_KEY_NOT_X963_65BYTES(count=65)"},
        {"empty", {}, "CRYPTO_FAILED: PEER_KEY_NOT_X963_65BYTES(count=0)"},
        {"off the curve", offCurve, "CRYPTO_FAILED: ECDH_FAILED"},
        {"0x04 and zeros",
         [] {
             // The point (0, 0) has the right shape but does not satisfy the P-256 equation, whose
             // constant term is not zero.
             Bytes b(65, 0);
             b[0] = 4;
             return b;
         }(),
         "CRYPTO_FAILED: ECDH_FAILED"},
        {"valid point", point, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detailOf(VEQECDH::sharedSecret(mine, c.peer)), c.detail);
    }
}

} // namespace

} // namespace veq
