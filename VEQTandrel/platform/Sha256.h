#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace veq {

namespace platform {

// SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// SHA-256 of the concatenation of `parts`; absent only when the digest cannot be computed at all
// (out of memory).
std::optional<std::array<std::uint8_t, 32>> sha256(std::span<const std::span<const std::uint8_t>> parts);

} // namespace platform

} // namespace veq
