#pragma once

#include <cstdint>
#include <string>

namespace veq {

// One paired phone as the pairing store keeps it.
struct PairedDevice {
    // The phone's device id as the phone sent it; unique in the store.
    std::string deviceId;
    // The phone's public signing key as standard Base64 text (decoded on every lookup).
    std::string signingPublicKey;
    // The name under which the phone is shown.
    std::string displayName;
    // Unix seconds at which the record was last stored.
    std::int64_t pairedAt = 0;

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

} // namespace veq
