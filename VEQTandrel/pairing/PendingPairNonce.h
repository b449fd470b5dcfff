#pragma once

#include <cstdint>
#include <string>

namespace veq {

// One issued, not yet spent pairing nonce.
struct PendingPairNonce {
    // Standard Base64 of the nonce bytes; also the text the pairing string and the phone carry.
    std::string nonce;
    // Unix seconds; the nonce is valid while the current whole second is below this.
    std::int64_t expiresAt = 0;

    friend bool operator==(const PendingPairNonce&, const PendingPairNonce&) = default;
};

} // namespace veq
