/*
 * Turns one shared secret and two nonces into a key for each direction, and packs and unpacks the
 * AES-GCM boxes sealed under those keys. A failure at any stage comes back as an empty optional.
 */
#include "VEQTandrel/selftest/PhoneCrypto.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/platform/AesGcm.h"
#include "VEQTandrel/platform/Hkdf.h"
#include "VEQTandrel/platform/SecureRandom.h"

namespace veq {

namespace {

std::optional<veq::Bytes> deriveKey(veq::ByteView secret, veq::ByteView salt, std::string_view info) {
    return platform::hkdfSha256(secret, salt, veq::bytesOf(info), platform::AesGcm::kKeyBytes);
}

} // namespace

std::optional<PhoneSessionKeys> PhoneSessionKeys::derive(veq::ByteView sharedSecret, veq::ByteView nI,
                                                         veq::ByteView nM) {
    // The order nI, nM is part of the key derivation: swapped, the same secret gives different
    // keys and no box from the other side opens.
    veq::Bytes salt(nI.begin(), nI.end());
    salt.insert(salt.end(), nM.begin(), nM.end());
    auto c2s = deriveKey(sharedSecret, salt, VEQ::hkdfInfoC2S);
    auto s2c = deriveKey(sharedSecret, salt, VEQ::hkdfInfoS2C);
    if (!c2s || !s2c) return std::nullopt;
    return PhoneSessionKeys{std::move(*c2s), std::move(*s2c)};
}

namespace PhoneBox {

std::optional<veq::Bytes> seal(veq::ByteView key, veq::ByteView plaintext) {
    using namespace platform::AesGcm;
    if (key.size() != kKeyBytes) return std::nullopt;
    veq::Bytes box(kNonceBytes + plaintext.size() + kTagBytes);
    // The nonce is drawn straight into the front of the box and the cipher fills the rest, so the
    // receiver finds the nonce it needs at offset 0.
    const std::span<std::uint8_t> nonce(box.data(), kNonceBytes);
    if (!platform::secureRandomBytes(nonce)) return std::nullopt;
    if (!platform::AesGcm::seal(key.first<kKeyBytes>(), std::span<const std::uint8_t, kNonceBytes>(nonce), plaintext,
                                {}, std::span(box).subspan(kNonceBytes)))
        return std::nullopt;
    return box;
}

std::optional<veq::Bytes> open(veq::ByteView key, veq::ByteView box) {
    using namespace platform::AesGcm;
    // The length check must come before the subtraction below, which is unsigned and would wrap
    // for a shorter box. A box of exactly nonce and tag passes and stands for an empty plaintext.
    if (key.size() != kKeyBytes || box.size() < kNonceBytes + kTagBytes) return std::nullopt;
    veq::Bytes plaintext(box.size() - kNonceBytes - kTagBytes);
    if (!platform::AesGcm::open(key.first<kKeyBytes>(), box.first<kNonceBytes>(), box.subspan(kNonceBytes), {},
                                plaintext))
        return std::nullopt;
    return plaintext;
}

} // namespace PhoneBox

} // namespace veq
