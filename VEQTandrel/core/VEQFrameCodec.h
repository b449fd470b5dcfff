#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQFrame.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// A frame's byte encoding and its Base64 line form, both ways. Stateless.
namespace VEQFrameCodec {

// Fails with frameTooLarge when the length field would exceed VEQ::maxFrameBytes.
veq::Result<veq::Bytes> encode(const VEQFrame& frame);
veq::Result<std::string> encodeBase64(const VEQFrame& frame);

// Every complete frame the bytes hold, in order; whatever follows the last one is dropped.
std::vector<VEQFrame> decode(veq::ByteView bytes);
// The complete frame that starts at `offset`, which is moved past it; absent (and `offset` left)
// when the bytes from there hold none, so the frames of a line can be taken one at a time.
std::optional<VEQFrame> decodeNext(veq::ByteView bytes, std::size_t& offset);
// Invalid Base64 yields no frames.
std::vector<VEQFrame> decodeBase64(std::string_view text);

} // namespace VEQFrameCodec

} // namespace veq
