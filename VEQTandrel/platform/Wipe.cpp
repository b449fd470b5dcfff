/*
 * Zeroes a span through OPENSSL_cleanse; an empty span needs no call.
 */
#include "VEQTandrel/platform/Wipe.h"

#include <openssl/crypto.h>

namespace veq {

namespace platform {

void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace platform

} // namespace veq
