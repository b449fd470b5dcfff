#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace veq {

namespace platform {

// A P-256 private key (signing or key agreement) whose OpenSSL handle never leaves the platform
// layer. Copies share the same immutable key.
class P256PrivateKey {
public:
    // A fresh key from the secure generator; absent when none can be made.
    static std::optional<P256PrivateKey> generate();
    // Exactly 32 big-endian bytes forming a scalar d with 1 <= d < n; absent otherwise.
    static std::optional<P256PrivateKey> fromRawScalar(std::span<const std::uint8_t> raw);

    // The 32-byte big-endian private scalar (zero-padded).
    std::vector<std::uint8_t> rawScalar() const;
    // The 65-byte uncompressed X9.63 public point (0x04 || X || Y).
    std::vector<std::uint8_t> publicKeyX963() const;

    // ECDSA over SHA-256 of `data` (the data is hashed once here), DER-encoded; absent on failure.
    std::optional<std::vector<std::uint8_t>> signDer(std::span<const std::uint8_t> data) const;
    // The ECDH shared secret (the 32-byte X coordinate) with a 65-byte uncompressed peer point;
    // absent when the point is not on the curve or the agreement fails.
    std::optional<std::vector<std::uint8_t>> sharedSecret(std::span<const std::uint8_t> peerX963) const;

    struct Impl;
    explicit P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

} // namespace platform

} // namespace veq
