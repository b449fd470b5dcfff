#include "VEQTandrel/platform/Sha256.h"

#include "VEQTandrel/platform/Sha256Hasher.h"

#include <cstdlib>

namespace veq {

namespace platform {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    const std::span<const std::uint8_t> parts[] = {data};
    auto digest = sha256(parts);
    // Only a broken OpenSSL installation fails here; carrying on with a wrong digest would be worse.
    if (!digest) std::abort();
    return *digest;
}

std::optional<std::array<std::uint8_t, 32>> sha256(std::span<const std::span<const std::uint8_t>> parts) {
    Sha256Hasher hasher;
    for (const auto& part : parts)
        if (!hasher.update(part)) return std::nullopt;
    return hasher.finish();
}

} // namespace platform

} // namespace veq
