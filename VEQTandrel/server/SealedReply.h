#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQResponse.h"
#include "VEQTandrel/server/LinePool.h"

#include <cstddef>
#include <string>

namespace veq {

class VEQSessionCipher;

// The line that carries a response to the phone: the response's JSON sealed into a type-3 frame,
// Base64-encoded, with its line feed. Made in as few passes as the format allows: the JSON is
// written once, into a buffer that has room for the frame header and the nonce in front and for the
// tag behind, sealed where it lies and Base64-encoded straight into the line. The buffer stays with
// the thread between replies (up to kKeptBufferBytes), so a phone that polls costs no fresh pages.
namespace SealedReply {

// A frame buffer this large is let go after its reply rather than kept for the next one.
inline constexpr std::size_t kKeptBufferBytes = 2 * 1024 * 1024;

// The line for `response`, written into storage from `pool` when it is large enough to be worth
// a kept line (without a pool, or for a small one, fresh storage). A response whose frame would
// exceed the protocol's limit is answered with FRAME_TOO_LARGE in its place, which is logged; its
// text is measured, never held whole.
veq::Result<std::string> write(const VEQResponse& response, VEQSessionCipher& cipher, LinePool* pool = nullptr);

} // namespace SealedReply

} // namespace veq
