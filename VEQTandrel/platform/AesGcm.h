#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veq {

// AES-256-GCM with 12-byte nonces and full 16-byte tags, writing into the caller's buffer so a
// sealed box can be built in place.
namespace platform::AesGcm {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Encrypts `plaintext` into out[0, n) and writes the tag into out[n, n + 16); `out` must hold
// exactly plaintext.size() + 16 bytes. False on any failure.
bool seal(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

// Decrypts ciphertext || tag into `out`, which must hold sealed.size() - 16 bytes. False when the
// tag does not match (wrong key, nonce, AAD or any changed byte) or on any other failure; `out`
// then holds nothing meaningful.
bool open(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

} // namespace platform::AesGcm

} // namespace veq
