/*
 * Derives one AES-GCM key per direction from an ECDH secret and both nonces, then seals outgoing
 * boxes and opens incoming ones. Sealing draws its nonce from a send counter guarded by a mutex,
 * while opening takes the nonce from the front of the box and touches no changing state. The
 * shared secret given to make() is the kind that the ECDH helper at the end produces.
 */
#include "VEQTandrel/core/VEQSessionCipher.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/platform/AesGcm.h"
#include "VEQTandrel/platform/Hkdf.h"
#include "VEQTandrel/platform/Wipe.h"

#include <algorithm>

namespace veq {

using veq::Bytes;
using veq::ByteView;
using veq::Result;

namespace {

constexpr std::size_t kKeyBytes = static_cast<std::size_t>(VEQ::sessionKeyBytes);
// A change to the protocol's sizes or the cipher's stops the build here instead of producing boxes
// of another layout.
static_assert(VEQSessionCipher::kNonceBytes == static_cast<std::size_t>(VEQ::gcmNonceBytes));
static_assert(VEQSessionCipher::kNonceBytes == platform::AesGcm::kNonceBytes &&
              VEQSessionCipher::kTagBytes == platform::AesGcm::kTagBytes && kKeyBytes == platform::AesGcm::kKeyBytes);

VEQError authTagMismatch() { return VEQError::cryptoFailed("AUTH_TAG_MISMATCH"); }

} // namespace

Result<std::unique_ptr<VEQSessionCipher>> VEQSessionCipher::make(ByteView sharedSecret, ByteView nI, ByteView nM) {
    // The phone's nonce comes first, at whatever length it had, then the Mac's.
    Bytes salt(nI.begin(), nI.end());
    salt.insert(salt.end(), nM.begin(), nM.end());
    // The differing info labels give each direction its own key, so equal nonces on the two sides
    // never meet under one key. The peer has to use the labels the other way round.
    auto sendKey = platform::hkdfSha256(sharedSecret, salt, veq::bytesOf(VEQ::hkdfInfoS2C), kKeyBytes);
    auto recvKey = platform::hkdfSha256(sharedSecret, salt, veq::bytesOf(VEQ::hkdfInfoC2S), kKeyBytes);
    if (!sendKey || !recvKey) return VEQError::cryptoFailed("KEY_DERIVATION_FAILED");
    std::unique_ptr<VEQSessionCipher> cipher(new VEQSessionCipher());
    std::copy(sendKey->begin(), sendKey->end(), cipher->sendKey_.begin());
    std::copy(recvKey->begin(), recvKey->end(), cipher->recvKey_.begin());
    // The cipher now holds its own copies, which its destructor wipes; these temporaries would
    // otherwise leave key bytes in freed memory.
    platform::wipe(*sendKey);
    platform::wipe(*recvKey);
    return cipher;
}

VEQSessionCipher::~VEQSessionCipher() {
    platform::wipe(sendKey_);
    platform::wipe(recvKey_);
}

// Fills the last eight bytes from the end backwards and leaves the first four zero. Counter 258
// (0x0102) puts 2 in byte 11 and 1 in byte 10.
std::array<std::uint8_t, 12> VEQSessionCipher::counterNonce(std::uint64_t counter) {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kNonceBytes - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Result<Bytes> VEQSessionCipher::seal(ByteView plaintext, ByteView aad) {
    // A 5-byte plaintext gets a 33-byte box: 12 for the nonce, 5 for the text, 16 for the tag.
    Bytes box(kNonceBytes + plaintext.size() + kTagBytes);
    std::copy(plaintext.begin(), plaintext.end(), box.begin() + kNonceBytes);
    if (auto sealed = sealInPlace(box, aad); !sealed) return sealed.error();
    return box;
}

Result<void> VEQSessionCipher::sealInPlace(std::span<std::uint8_t> box, ByteView aad) {
    // A smaller box would make the size subtraction below wrap; exactly 28 bytes seals an empty
    // plaintext.
    if (box.size() < kOverheadBytes) return VEQError::cryptoFailed("SEAL_FAILED");
    std::array<std::uint8_t, kNonceBytes> nonce;
    {
        // The counter advances even when sealing then fails, so no nonce is ever used twice.
        std::lock_guard guard(lock_);
        // The lock covers just taking a number, so concurrent callers get different nonces yet
        // encrypt in parallel.
        nonce = counterNonce(sendCounter_);
        ++sendCounter_;
    }
    std::copy(nonce.begin(), nonce.end(), box.begin());
    // The output span starts where the plaintext does and runs 16 bytes longer, so the ciphertext
    // overwrites the plaintext and the tag follows it.
    const auto text = box.subspan(kNonceBytes);
    const auto plaintext = text.first(text.size() - kTagBytes);
    if (!platform::AesGcm::seal(sendKey_, nonce, plaintext, aad, text)) return VEQError::cryptoFailed("SEAL_FAILED");
    return {};
}

Result<Bytes> VEQSessionCipher::open(ByteView combined, ByteView aad) const {
    if (combined.size() < kNonceBytes + kTagBytes) return authTagMismatch();
    Bytes plaintext(combined.size() - kNonceBytes - kTagBytes);
    if (!platform::AesGcm::open(recvKey_, combined.first<kNonceBytes>(), combined.subspan(kNonceBytes), aad, plaintext))
        return authTagMismatch();
    return plaintext;
}

void VEQSessionCipher::setSendCounterForTesting(std::uint64_t value) {
    std::lock_guard guard(lock_);
    sendCounter_ = value;
}

namespace VEQECDH {

Result<Bytes> sharedSecret(const platform::P256PrivateKey& privateKey, ByteView peerPublicKeyX963) {
    // An uncompressed point is the marker 0x04 and two 32-byte coordinates. The size test comes
    // first so that empty input is not indexed.
    if (peerPublicKeyX963.size() != 65 || peerPublicKeyX963[0] != 0x04)
        return VEQError::cryptoFailed("PEER_KEY_NOT_X963_65BYTES(count=" + std::to_string(peerPublicKeyX963.size()) +
                                      ")");
    auto secret = privateKey.sharedSecret(peerPublicKeyX963);
    if (!secret) return VEQError::cryptoFailed("ECDH_FAILED");
    return std::move(*secret);
}

} // namespace VEQECDH

} // namespace veq
