#pragma once

#include "VEQTandrel/core/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// The one-time pairing string "veq://pair?d=…&ek=…&sk=…&n=…&t=…" that a phone reads from the screen.
struct PairingCode {
    std::string deviceId;        // d: this machine's device id
    veq::Bytes ecdhPublicKey;    // ek: X9.63 key-agreement public key
    veq::Bytes signingPublicKey; // sk: X9.63 long-term signing public key
    veq::Bytes nonce;            // n: the pairing nonce's bytes
    std::int64_t expiresAt = 0;  // t: Unix seconds

    // The keys and the nonce as standard padded Base64; values percent-encoded as a URL query
    // value needs (nothing is encoded for the values the service uses).
    std::string toURLString() const;
    // Absent unless the text is a URL with scheme "veq", host "pair", a non-empty d, strict Base64
    // ek, sk and n (empty allowed) and a 64-bit decimal t. A later item replaces an earlier one of
    // the same name; an item without "=" removes it. Lengths and expiry are not checked.
    static std::optional<PairingCode> parse(std::string_view text);

    // The current whole second by the system's clock is at or past expiresAt.
    bool isExpired() const;
    bool isExpiredAt(double unixNow) const;

    friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

} // namespace veq
