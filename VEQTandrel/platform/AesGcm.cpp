/*
 * Encrypts or decrypts one whole message per call through OpenSSL's EVP interface. seal() and
 * open() take the same steps: check sizes, set key and nonce, feed the AAD, feed the data, finish.
 * They differ in the tag, which seal() reads after the final call and open() supplies before it.
 * Each call makes its own context, so calls share only the cipher object. The caller must never
 * repeat a nonce under one key.
 */
#include "VEQTandrel/platform/AesGcm.h"

#include "VEQTandrel/platform/OpenSslHandles.h"

#include <openssl/err.h>

#include <climits>

namespace veq {

namespace platform::AesGcm {

namespace {

// Fetched once: the implicit fetch behind EVP_aes_256_gcm() would look the cipher up on every call.
const EVP_CIPHER* aes256Gcm() {
    static const ossl::Cipher fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    // A failed fetch is not retried: the static stays empty and every call takes the fallback.
    return fetched ? fetched.get() : EVP_aes_256_gcm();
}

// EVP takes lengths as int, so a larger size would not survive the casts below.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Empties this thread's OpenSSL error queue, so that a later, unrelated OpenSSL call does not pick
// up a stale error.
bool fail() {
    ERR_clear_error();
    return false;
}

} // namespace

bool seal(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
    // For example, 100 bytes of plaintext need an output of exactly 116.
    if (out.size() != plaintext.size() + kTagBytes || !fitsInt(plaintext.size()) || !fitsInt(aad.size())) return false;
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) return fail();
    // A null output pointer marks the input as AAD: covered by the tag but not encrypted. It has
    // to go in before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail();
    // An empty plaintext is skipped, and the result is then just a tag over the AAD.
    if (!plaintext.empty() &&
        (EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
         static_cast<std::size_t>(length) != plaintext.size()))
        return fail();
    int tail = 0;
    // GCM has no padding, so the final call adds no bytes; it completes the tag, which can only be
    // read afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1 || tail != 0) return fail();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                            out.data() + plaintext.size()) != 1)
        return fail();
    return true;
}

bool open(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
    // The minimum is tested first because the subtraction after it would wrap around for shorter
    // input. Exactly 16 bytes is valid and opens to an empty plaintext.
    if (sealed.size() < kTagBytes || out.size() != sealed.size() - kTagBytes || !fitsInt(sealed.size()) ||
        !fitsInt(aad.size()))
        return false;
    const auto ciphertext = sealed.first(sealed.size() - kTagBytes);
    const auto tag = sealed.last(kTagBytes);
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) return fail();
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail();
    // These bytes are unverified until the final call succeeds, so `out` may be used only after a
    // true result.
    if (!ciphertext.empty() && (EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(),
                                                  static_cast<int>(ciphertext.size())) != 1 ||
                                static_cast<std::size_t>(length) != ciphertext.size()))
        return fail();
    // The expected tag must be in place before the final call, and only the final call's result
    // says whether it matched.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return fail();
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ciphertext.size(), &tail) != 1 || tail != 0) return fail();
    return true;
}

} // namespace platform::AesGcm

} // namespace veq
