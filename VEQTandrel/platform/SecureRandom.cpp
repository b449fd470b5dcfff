/*
 * Wraps OpenSSL's RAND_bytes and builds identifiers from its output, reporting failure instead of
 * falling back to weaker randomness.
 */
#include "VEQTandrel/platform/SecureRandom.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>

namespace veq {

namespace platform {

bool secureRandomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its count as an int, so a larger span is filled in several calls.
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            ERR_clear_error();
            return false;
        }
        done += chunk;
    }
    return true;
}

std::optional<std::string> randomUUIDString() {
    std::array<std::uint8_t, 16> b{};
    if (!secureRandomBytes(b)) return std::nullopt;
    // The high nibble becomes the version and the low one stays random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become the variant 10: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text, 36);
}

} // namespace platform

} // namespace veq
