#include "VEQTandrel/platform/Sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace platform {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        // Only a broken OpenSSL installation fails here; carrying on with a wrong digest would be worse.
        std::abort();
    }
    return digest;
}

} // namespace platform
