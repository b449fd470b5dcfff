#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace veq {

namespace platform {

// A P-256 public key for checking ECDSA signatures; its OpenSSL handle stays in the platform layer.
class P256PublicKey {
public:
    // Exactly 65 bytes, 0x04 || X || Y, forming a point of the curve; absent otherwise.
    static std::optional<P256PublicKey> fromX963(std::span<const std::uint8_t> point);

    // True only for a valid DER-encoded ECDSA signature over SHA-256 of `data`.
    bool verifyDer(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const;
    // The same for the raw 64-byte form, r then s, 32 bytes each, big-endian.
    bool verifyRaw(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const;

    struct Impl;
    explicit P256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

// Conversions between the two encodings of an ECDSA P-256 signature; absent for malformed input.
namespace EcdsaSignature {
std::optional<std::vector<std::uint8_t>> rawToDer(std::span<const std::uint8_t> raw);
std::optional<std::vector<std::uint8_t>> derToRaw(std::span<const std::uint8_t> der);
} // namespace EcdsaSignature

} // namespace platform

} // namespace veq
