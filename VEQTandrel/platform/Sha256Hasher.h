#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace veq {

namespace platform {

// SHA-256 fed in pieces, so a file is hashed without holding it in memory.
class Sha256Hasher {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    // False once any step has failed; the digest is then absent.
    bool update(std::span<const std::uint8_t> bytes);
    std::optional<Digest> finish();

    // The digest of everything readable from `fd` from its current position to its end, read in
    // chunks; absent on a read error.
    static std::optional<Digest> ofFileDescriptor(int fd);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform

} // namespace veq
