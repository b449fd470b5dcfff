#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veq {

namespace platform {

// HKDF-SHA256 (RFC 5869, extract then expand); an empty salt means no salt. Absent on failure.
std::optional<std::vector<std::uint8_t>> hkdfSha256(std::span<const std::uint8_t> inputKeyMaterial,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::size_t outputLength);

} // namespace platform

} // namespace veq
