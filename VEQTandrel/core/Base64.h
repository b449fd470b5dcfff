#pragma once

#include "VEQTandrel/core/Bytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). The decoder is strict: any
// character outside the alphabet (white space included), misplaced or missing padding or a length
// that is not a multiple of four makes the whole text invalid.
namespace Base64 {

std::string encode(veq::ByteView bytes);
// The length of the text for `count` bytes.
constexpr std::size_t encodedSize(std::size_t count) { return (count + 2) / 3 * 4; }
// Writes the text for `bytes` to out[0, encodedSize(bytes.size())), for a caller that keeps the
// buffer it goes into.
void encodeInto(veq::ByteView bytes, char* out);
std::optional<veq::Bytes> decode(std::string_view text);

} // namespace Base64

} // namespace veq
