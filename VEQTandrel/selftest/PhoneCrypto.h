#pragma once

#include "VEQTandrel/core/Bytes.h"

#include <optional>

namespace veq {

// The key schedule and sealing as a phone performs them, written against the platform's primitives
// rather than the Mac's session cipher, so the built-in tests hold the Mac to a second statement of
// the protocol: HKDF-SHA256 over the ECDH secret with the salt n_i || n_m, "VEQ/1 c2s" for the
// phone-to-Mac key and "VEQ/1 s2c" for the Mac-to-phone key, AES-256-GCM boxes nonce || ciphertext ||
// tag under a fresh random nonce each, with empty authenticated data.
struct PhoneSessionKeys {
    veq::Bytes c2s; // the phone seals with it
    veq::Bytes s2c; // the phone opens with it

    static std::optional<PhoneSessionKeys> derive(veq::ByteView sharedSecret, veq::ByteView nI, veq::ByteView nM);
};

namespace PhoneBox {

// A box under a fresh random nonce; absent when no box can be made.
std::optional<veq::Bytes> seal(veq::ByteView key, veq::ByteView plaintext);
// The plaintext; absent when the box is malformed or does not open under the key.
std::optional<veq::Bytes> open(veq::ByteView key, veq::ByteView box);

} // namespace PhoneBox

} // namespace veq
