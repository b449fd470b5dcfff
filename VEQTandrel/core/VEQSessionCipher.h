#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/platform/P256Key.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace veq {

// Per-connection AES-256-GCM state: the Mac seals with the "VEQ/1 s2c" key and opens with the
// "VEQ/1 c2s" key, both derived with HKDF-SHA256 from the ECDH secret and salt nI || nM.
class VEQSessionCipher {
public:
    ~VEQSessionCipher();
    VEQSessionCipher(const VEQSessionCipher&) = delete;
    VEQSessionCipher& operator=(const VEQSessionCipher&) = delete;

    static veq::Result<std::unique_ptr<VEQSessionCipher>> make(veq::ByteView sharedSecret, veq::ByteView nI,
                                                               veq::ByteView nM);

    // Bytes a sealed box adds to its plaintext: the nonce in front, the tag behind.
    static constexpr std::size_t kNonceBytes = 12;
    static constexpr std::size_t kTagBytes = 16;
    static constexpr std::size_t kOverheadBytes = kNonceBytes + kTagBytes;

    // nonce(12) || ciphertext || tag(16); the nonce is the send counter, big-endian in bytes 4..11.
    veq::Result<veq::Bytes> seal(veq::ByteView plaintext, veq::ByteView aad = {});
    // The same box made where it lies: `box` holds room for the nonce, then the plaintext, then room
    // for the tag, and is left holding the sealed box.
    veq::Result<void> sealInPlace(std::span<std::uint8_t> box, veq::ByteView aad = {});
    // Fails with cryptoFailed "AUTH_TAG_MISMATCH" for anything that does not open.
    veq::Result<veq::Bytes> open(veq::ByteView combined, veq::ByteView aad = {}) const;

    // For tests of the counter's wrap-around.
    void setSendCounterForTesting(std::uint64_t value);

private:
    VEQSessionCipher() = default;
    static std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter);

    std::array<std::uint8_t, 32> sendKey_{};
    std::array<std::uint8_t, 32> recvKey_{};
    std::uint64_t sendCounter_ = 0;
    std::mutex lock_;
};

namespace VEQECDH {
// The 32-byte X coordinate of the shared point; cryptoFailed "PEER_KEY_NOT_X963_65BYTES(count=N)" or
// "ECDH_FAILED".
veq::Result<veq::Bytes> sharedSecret(const platform::P256PrivateKey& privateKey, veq::ByteView peerPublicKeyX963);
} // namespace VEQECDH

} // namespace veq
