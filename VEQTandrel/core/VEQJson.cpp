/*
 * Parses JSON with a depth limit, reads typed values from it and writes it back as compact or
 * indented text with slashes escaped. The readers report unusable input as an absent value or a
 * default. Compact output goes through serializeTo, which hands pieces to a sink as they are made;
 * indented output is built whole by pretty and escaped afterwards.
 */
#include "VEQTandrel/core/VEQJson.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace veq {

namespace VEQJson {
namespace {

std::string escapeSlashes(std::string text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// indent is the level of the closing bracket, two spaces each; the opening one follows whatever
// the caller has written. An empty object or array still gets both line feeds, so its brackets
// have an empty line between them.
void pretty(const boost::json::value& value, std::string& out, int indent) {
    const auto pad = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
    if (value.is_object()) {
        const auto& object = value.get_object();
        out += "{\n";
        bool first = true;
        for (const auto& member : object) {
            if (!first) out += ",\n";
            first = false;
            pad(indent + 1);
            // Serialised as a JSON string so that quotes and control characters in a key are
            // escaped.
            out += boost::json::serialize(boost::json::string_view(member.key()));
            out += " : ";
            pretty(member.value(), out, indent + 1);
        }
        out += "\n";
        pad(indent);
        out += "}";
    } else if (value.is_array()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first) out += ",\n";
            first = false;
            pad(indent + 1);
            pretty(element, out, indent + 1);
        }
        out += "\n";
        pad(indent);
        out += "]";
    } else {
        out += boost::json::serialize(value);
    }
}

} // namespace

std::optional<boost::json::value> parse(std::string_view text) {
    boost::json::parse_options options;
    // Nesting deeper than this is a parse error and so gives no value.
    options.max_depth = kMaxDepth;
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec, {}, options);
    if (ec) return std::nullopt;
    return value;
}

std::optional<boost::json::object> parseObject(std::string_view text) {
    auto value = parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->get_object());
}

std::string serialize(const boost::json::value& value) {
    std::string out;
    serializeTo(value, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

void serializeTo(const boost::json::value& value, const TextSink& sink) {
    // "/" occurs in JSON text only inside strings, so escaping every one of the serialised text is exact.
    boost::json::serializer serializer;
    // The serializer keeps a pointer, so value must stay alive and unchanged until the loop ends.
    serializer.reset(&value);
    // A piece may point into this buffer, which the next read overwrites, so a sink must use or
    // copy it before returning.
    char chunk[16384];
    while (!serializer.done()) {
        std::string_view piece = serializer.read(chunk, sizeof chunk);
        // The text a/b reaches the sink as a, the escaped slash, then b; a leading slash passes an
        // empty piece first.
        for (auto slash = piece.find('/'); slash != std::string_view::npos; slash = piece.find('/')) {
            sink(piece.substr(0, slash));
            sink("\\/");
            piece.remove_prefix(slash + 1);
        }
        if (!piece.empty()) sink(piece);
    }
}

std::string serializePretty(const boost::json::value& value) {
    std::string out;
    pretty(value, out, 0);
    return escapeSlashes(std::move(out));
}

// Accepts a double only without a fraction: 3.0 gives 3, while 3.5, NaN and 2^63 give nothing.
std::optional<std::int64_t> wholeNumber(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        const auto u = value.get_uint64();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_double()) {
        const double d = value.get_double();
        // 2^63 is exactly representable; everything below it in magnitude converts safely.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The view points into object's own storage and is valid only while that member is unchanged.
std::optional<std::string_view> stringMember(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_string()) return std::nullopt;
    const auto& s = member->get_string();
    return std::string_view(s.data(), s.size());
}

// A missing, non-numeric or NaN value gives def as it is, not clamped; numbers are cut toward zero
// and then clamped. With a range of 1 to 100, 2.9 gives 2 and 1e30 gives 100. min must not exceed
// max.
std::int64_t clampedInt(const boost::json::value* value, std::int64_t def, std::int64_t min, std::int64_t max) {
    std::int64_t n = def;
    if (!value) return def;
    if (value->is_int64()) {
        n = value->get_int64();
    } else if (value->is_uint64()) {
        n = value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(value->get_uint64());
    } else if (value->is_double()) {
        const double d = std::trunc(value->get_double());
        // 2^63 is exactly representable; every double at or above it is out of range.
        if (std::isnan(d)) return def;
        // Saturated first, since casting a double outside the int64 range is undefined.
        if (d >= 9223372036854775808.0) {
            n = std::numeric_limits<std::int64_t>::max();
        } else if (d < -9223372036854775808.0) {
            n = std::numeric_limits<std::int64_t>::min();
        } else {
            n = static_cast<std::int64_t>(d);
        }
    } else {
        return def;
    }
    return std::clamp(n, min, max);
}

} // namespace VEQJson

} // namespace veq
