/*
 * Compares HKDF and AES-256-GCM with published vectors and checks which P-256 private and public
 * keys are accepted. Inputs are mostly written as hexadecimal and turned into bytes, and results
 * are turned back for comparison. Each sealed message is opened again, first intact and then with
 * a damaged tag. The key tests cover range, length and encoding, and check that both sides of a
 * key agreement reach the same secret.
 */
#include "VEQTandrel/platform/AesGcm.h"
#include "VEQTandrel/platform/Hkdf.h"
#include "VEQTandrel/platform/P256Key.h"
#include "VEQTandrel/platform/P256PublicKey.h"

#include "support/PhoneCrypto.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

using veqtest::phone::fromHex;
using veqtest::phone::toHex;
using Bytes = std::vector<std::uint8_t>;

// RFC 5869, appendix A, test cases 1 and 3 (SHA-256).
TEST(Hkdf, MatchesRfc5869) {
    const struct {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        std::string okm;
    } cases[] = {
        {"test case 1", Bytes(22, 0x0b), fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"test case 3, empty salt and info",
         Bytes(22, 0x0b),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SHA-256 gives 32 bytes a block, so 42 bytes take two rounds of expansion, with only 10
        // bytes used from the second.
        const auto okm = platform::hkdfSha256(c.ikm, c.salt, c.info, c.length);
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(toHex(*okm), c.okm);
    }
}

// The GCM specification (McGrew and Viega, 2005), test cases 13 to 16: AES-256.
TEST(AesGcm, MatchesPublishedVectors) {
    const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string p15 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    const std::string c15 = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
    // All values are hexadecimal, two digits a byte. Case 13 has no plaintext and yields a tag
    // alone; case 14 is a single block of 16 bytes. Case 16 cuts the text to 120 digits, 60 bytes,
    // so its last block is partial, and adds 20 bytes of authenticated data.
    const struct {
        const char* name;
        std::string key, nonce, plaintext, aad, ciphertext, tag;
    } cases[] = {
        {"13", std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"15", k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
        {"16", k15, "cafebabefacedbaddecaf888", p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = fromHex(c.key), nonce = fromHex(c.nonce), plaintext = fromHex(c.plaintext),
                    aad = fromHex(c.aad);
        // The output is the ciphertext followed by the 16 byte tag, and the caller sizes it: 16
        // bytes in case 13, 64 + 16 = 80 in case 15.
        Bytes sealed(plaintext.size() + 16);
        // The spans have a fixed extent, so the buffers must really hold 32 and 12 bytes: 64 and
        // 24 digits in the table.
        ASSERT_TRUE(platform::AesGcm::seal(std::span<const std::uint8_t, 32>(key.data(), 32),
                                           std::span<const std::uint8_t, 12>(nonce.data(), 12), plaintext, aad,
                                           sealed));
        EXPECT_EQ(toHex(sealed), c.ciphertext + c.tag);
        Bytes opened(plaintext.size());
        ASSERT_TRUE(platform::AesGcm::open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                           std::span<const std::uint8_t, 12>(nonce.data(), 12), sealed, aad, opened));
        EXPECT_EQ(opened, plaintext);
        // The last byte belongs to the tag, so flipping one bit leaves the ciphertext intact and
        // open must fail on authentication alone.
        sealed.back() ^= 1;
        EXPECT_FALSE(platform::AesGcm::open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                            std::span<const std::uint8_t, 12>(nonce.data(), 12), sealed, aad, opened));
    }
}

TEST(P256PrivateKey, RawScalarMustLieInOneToOrderMinusOne) {
    // The order of the P-256 group. A private scalar d must satisfy 1 <= d <= n - 1, so the table
    // tests both ends and their neighbours just outside.
    const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    const std::string nMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
    const struct {
        const char* name;
        Bytes raw;
        bool valid;
    } cases[] = {
        {"one", fromHex(std::string(62, '0') + "01"), true},
        {"order minus one", fromHex(nMinus1), true},
        {"zero", Bytes(32, 0), false},
        {"the order", fromHex(n), false},
        {"above the order", Bytes(32, 0xff), false},
        {"31 bytes", Bytes(31, 1), false},
        {"33 bytes", Bytes(33, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::P256PrivateKey::fromRawScalar(c.raw).has_value(), c.valid);
    }
}

TEST(P256PrivateKey, ImportedScalarYieldsItsPublicPointAndPaddedForm) {
    // d = 1 gives the generator itself; a scalar with a leading zero byte must round-trip as 32 bytes.
    const auto one = platform::P256PrivateKey::fromRawScalar(fromHex(std::string(62, '0') + "01"));
    ASSERT_TRUE(one);
    // The uncompressed form is 65 bytes: 0x04, then X and Y with 32 bytes each.
    EXPECT_EQ(toHex(one->publicKeyX963()), "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                                           "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    // 2 + 60 + 2 digits make 32 bytes. Exporting the scalar as a plain number would drop the zero
    // byte and give 31.
    const Bytes leadingZero = fromHex("00" + std::string(60, '7') + "01");
    const auto key = platform::P256PrivateKey::fromRawScalar(leadingZero);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rawScalar(), leadingZero);

    veqtest::phone::KeyPair peer;
    const auto secret = key->sharedSecret(peer.publicX963());
    ASSERT_TRUE(secret);
    // Each side combines its own private key with the other's public point, and the two results
    // must agree.
    EXPECT_EQ(*secret, peer.sharedSecret(key->publicKeyX963()));
}

TEST(P256PublicKey, AcceptsOnlyUncompressedPointsOnTheCurve) {
    veqtest::phone::KeyPair peer;
    const Bytes point = peer.publicX963();
    // The prefix byte and the 32 bytes of X; the compressed form leaves Y out.
    Bytes compressed(point.begin(), point.begin() + 33);
    // The prefix carries the parity of Y, whose last byte is point[64]: 0x02 for even, 0x03 for
    // odd.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
    Bytes hybrid = point;
    // The hybrid form keeps both coordinates but also marks the parity, as 0x06 or 0x07. Its
    // length matches the uncompressed form, so only the prefix can give it away.
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (point[64] & 1));
    Bytes offCurve = point;
    // Length and prefix stay valid while Y changes by one for the same X, so only a check of the
    // curve equation catches it.
    offCurve[64] ^= 1;
    const struct {
        const char* name;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {"uncompressed", point, true},
        {"compressed", compressed, false},
        {"hybrid", hybrid, false},
        {"off the curve", offCurve, false},
        {"all zero after 0x04",
         [] {
             // The right length and prefix with X = Y = 0, which does not satisfy the curve
             // equation because its constant term is not zero.
             Bytes b(65, 0);
             b[0] = 4;
             return b;
         }(),
         false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::P256PublicKey::fromX963(c.bytes).has_value(), c.valid);
    }
}

} // namespace

} // namespace veq
