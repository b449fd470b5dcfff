#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQFrame.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// The wire form of a simulated phone, built by hand rather than by the Mac's codec: each frame is a
// 4-byte big-endian length (payload + 3), version 1, the type, flags 0 and the payload, sent as its
// standard Base64 text and a line feed.
namespace PhoneWire {

// The longest line a phone keeps waiting for: the Base64 text of the largest frame the protocol
// allows. A peer that sends more without a line feed is treated as gone.
inline constexpr std::size_t kMaxLineBytes = (static_cast<std::size_t>(VEQ::maxFrameBytes) + 4 + 2) / 3 * 4 + 1;

std::string frameLine(std::uint8_t type, veq::ByteView payload);
// The frame line of a JSON object; absent when it cannot be serialised.
std::optional<std::string> jsonFrameLine(const boost::json::object& object, std::uint8_t type);
// The first frame of a line already trimmed; later frames of the same line are dropped. Absent when
// the text is not strict Base64 or holds no whole frame.
std::optional<VEQFrame> firstFrame(std::string_view line);
// The payload of a frame of the given type as a JSON object.
std::optional<boost::json::object> jsonPayload(const std::optional<VEQFrame>& frame, std::uint8_t type);

} // namespace PhoneWire

} // namespace veq
