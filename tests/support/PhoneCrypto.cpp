/*
 * Makes P-256 keys, signs and verifies with ECDSA, derives secrets with ECDH and HKDF, and seals
 * and opens AES-GCM boxes through OpenSSL's EVP calls. Failures that no test should cause go
 * through check(), which throws; a bad peer point, a wrong tag or a wrong signature is an ordinary
 * result, given back as an empty value or false with OpenSSL's error queue cleared. Signatures are
 * made as DER, and derToRaw() and rawToDer() convert between that and the fixed 64-byte form.
 */
#include "support/PhoneCrypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <stdexcept>

namespace veq {

namespace veqtest::phone {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        // Printing also empties OpenSSL's error queue, so the next failure does not show these
        // errors again.
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("OpenSSL: ") + what);
    }
}

// These deleters let std::unique_ptr hold OpenSSL objects, so that they are freed even when
// check() throws past them.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A public key of the same curve as `like`, set from its encoded point.
PkeyPtr publicKeyLike(EVP_PKEY* like, const Bytes& point) {
    PkeyPtr peer(EVP_PKEY_new());
    check(peer && EVP_PKEY_copy_parameters(peer.get(), like) == 1, "copy parameters");
    if (EVP_PKEY_set1_encoded_public_key(peer.get(), point.data(), point.size()) != 1) {
        // A point that is not on the curve is something tests may try on purpose, so its errors
        // are dropped here and not left for a later check() to print.
        ERR_clear_error();
        return nullptr;
    }
    return peer;
}

} // namespace

struct KeyPair::Impl {
    PkeyPtr key;
};

KeyPair::KeyPair() : impl_(std::make_unique<Impl>()) {
    impl_->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(impl_->key != nullptr, "keygen");
}
// Defaulted here and not in the class, because std::unique_ptr can destroy an Impl only where the
// type is complete.
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

Bytes KeyPair::publicX963() const {
    unsigned char* out = nullptr;
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(impl_->key.get(), &out);
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates: 1 + 32 + 32 =
    // 65. A failed call gives 0 and is caught here too.
    check(n == 65, "encoded public key");
    Bytes point(out, out + n);
    OPENSSL_free(out);
    return point;
}

Bytes KeyPair::signDer(const Bytes& data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::size_t n = 0;
    // With no output buffer, EVP_DigestSign only reports the largest size a signature can have,
    // which sizes the buffer for the second call.
    check(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
              EVP_DigestSign(md.get(), nullptr, &n, data.data(), data.size()) == 1,
          "sign");
    Bytes signature(n);
    check(EVP_DigestSign(md.get(), signature.data(), &n, data.data(), data.size()) == 1, "sign");
    // DER integers vary in length, so the signature is often shorter than the maximum of 72 bytes
    // (2 for the sequence, then twice 2 + 33); the unused tail has to go.
    signature.resize(n);
    return signature;
}

// Signs anew on each call, and ECDSA uses a fresh random number each time, so this is not the raw
// form of an earlier signDer() result. Use derToRaw() to get that.
Bytes KeyPair::signRaw(const Bytes& data) const { return derToRaw(signDer(data)); }

Bytes derToRaw(const Bytes& der) {
    // d2i_ECDSA_SIG moves the pointer it is given past what it has parsed, hence a separate
    // variable.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    check(sig != nullptr, "parse signature");
    Bytes raw(64);
    // Padded on the left to a fixed width: an r of 31 bytes gets one leading zero, and s still
    // starts at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

Bytes rawToDer(const Bytes& raw) {
    check(raw.size() == 64, "raw signature length");
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // On success the signature owns r and s, so ECDSA_SIG_free() releases them as well and they
    // must not be freed separately.
    check(sig != nullptr && ECDSA_SIG_set0(sig, r, s) == 1, "signature from r and s");
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is then ours to release
    // with OPENSSL_free().
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    check(length > 0, "encode signature");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

Bytes KeyPair::sharedSecret(const Bytes& peerX963) const {
    auto peer = publicKeyLike(impl_->key.get(), peerX963);
    if (!peer) return {};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    // Goes in as the room in the buffer and comes back as the length written, which has to be the
    // full 32 bytes.
    std::size_t n = 32;
    Bytes secret(n);
    check(EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
              EVP_PKEY_derive(ctx.get(), secret.data(), &n) == 1 && n == 32,
          "derive");
    return secret;
}

Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int n = 0;
    check(EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1, "digest");
    return digest;
}

Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t length) {
    // The EVP_PKEY interface to HKDF, a different road into OpenSSL than the library's EVP_KDF.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    // Sized before the derive call, which takes length as the room available and writes the
    // result's length back to it. HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; asking
    // for more fails the check.
    Bytes out(length);
    check(
        EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1,
        "hkdf");
    return out;
}

// AES-256-GCM as the phone seals: a 12-byte nonce in front, the 16-byte tag behind. Its own figures,
// not the library's, so that a change on one side shows as a failure instead of agreeing with itself.
constexpr std::size_t kGcmNonceBytes = 12;
constexpr std::size_t kGcmTagBytes = 16;

// The key must hold 32 bytes, as its length is not passed to OpenSSL. With a 12-byte nonce and 5
// bytes of plaintext the box is 33 bytes: ciphertext from byte 12, tag from byte 17.
Bytes sealBox(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes box(nonce);
    box.resize(nonce.size() + plaintext.size() + kGcmTagBytes);
    int n = 0;
    // The cipher is chosen first, without key or nonce, because the nonce length has to be set
    // before the nonce is read.
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1,
          "seal init");
    // A null output marks the data as authenticated only. It must go in before any plaintext, and
    // it is not stored in the box, so openBox() needs the same aad again.
    if (!aad.empty())
        check(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1, "aad");
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx.get(), box.data() + nonce.size(), &n, plaintext.data(),
                                static_cast<int>(plaintext.size())) == 1,
              "seal");
    // GCM has no padding, so the final step writes no bytes; it completes the tag, which can be
    // fetched only afterwards.
    check(EVP_EncryptFinal_ex(ctx.get(), box.data() + nonce.size() + plaintext.size(), &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                                  box.data() + nonce.size() + plaintext.size()) == 1,
          "tag");
    return box;
}

bool openBox(const Bytes& key, const Bytes& box, Bytes& plaintext, const Bytes& aad) {
    // The shortest box is 12 + 16 = 28 bytes, which is an empty plaintext. Checking this first
    // keeps the subtraction below from wrapping around.
    if (box.size() < kGcmNonceBytes + kGcmTagBytes) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const std::size_t n = box.size() - kGcmNonceBytes - kGcmTagBytes;
    // Filled before the tag is checked, so callers may use the content only when the result is
    // true.
    plaintext.assign(n, 0);
    int len = 0;
    // A copy, because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data and box is const.
    Bytes tag(box.end() - static_cast<std::ptrdiff_t>(kGcmTagBytes), box.end());
    bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (n == 0 ||
         EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, box.data() + kGcmNonceBytes, static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &len) == 1;
    ERR_clear_error();
    return ok;
}

namespace {
PkeyPtr publicOnly(const Bytes& point) {
    // Any key of the curve lends its parameters.
    PkeyPtr params(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return publicKeyLike(params.get(), point);
}
} // namespace

bool verifyPrehashed(const Bytes& publicX963, const Bytes& derSignature, const Bytes& prehashed) {
    auto key = publicOnly(publicX963);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // No digest is set on the context, so the bytes are taken as the hash itself. A signature from
    // signDer(data) therefore passes here with sha256(data), and in verifyHashed() with data.
    const bool ok =
        EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), prehashed.data(), prehashed.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool verifyHashed(const Bytes& publicX963, const Bytes& derSignature, const Bytes& data) {
    auto key = publicOnly(publicX963);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    const bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(md.get(), derSignature.data(), derSignature.size(), data.data(), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Comparing i + 1 keeps the loop to whole pairs and gives no bytes for an empty string. A pair
    // such as "zz" makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High half first, so 0xa7 becomes "a7", the order fromHex() reads.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace veqtest::phone

} // namespace veq
