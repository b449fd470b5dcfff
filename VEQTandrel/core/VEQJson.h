#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// JSON reading and writing as the protocol and the stored files use them.
namespace VEQJson {

// Deeper nesting than this is treated as "not JSON", so hostile input cannot exhaust memory or
// the stack of anything that walks the value.
inline constexpr std::size_t kMaxDepth = 256;

// Strict RFC 8259 text (UTF-8 checked) of any top-level kind; absent on any failure.
std::optional<boost::json::value> parse(std::string_view text);
// Like parse, but absent unless the top level is an object.
std::optional<boost::json::object> parseObject(std::string_view text);

// Compact form with "/" written as "\/" and non-ASCII text as raw UTF-8.
std::string serialize(const boost::json::value& value);
// The same text, handed to `sink` piece by piece as it is made, so that it can be written straight
// to where it goes (or only measured) without being held whole first.
using TextSink = std::function<void(std::string_view piece)>;
void serializeTo(const boost::json::value& value, const TextSink& sink);
// Pretty form: one member per line, two-space indents, " : " between key and value.
std::string serializePretty(const boost::json::value& value);

// A number whose value is a whole number that fits a signed 64-bit integer (2 and 2.0 alike).
std::optional<std::int64_t> wholeNumber(const boost::json::value& value);
// The member as text when it is a JSON string.
std::optional<std::string_view> stringMember(const boost::json::object& object, std::string_view key);

// An integer parameter: absent or not a number gives `def`; a fraction is cut toward zero and the
// result clamped to [min, max], so any number a peer sends lands in range.
std::int64_t clampedInt(const boost::json::value* value, std::int64_t def, std::int64_t min, std::int64_t max);

} // namespace VEQJson

} // namespace veq
