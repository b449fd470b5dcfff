/*
 * Turns one line of a session log into a JSON object, and such an object into a SessionEvent.
 * parseEvent looks the raw type up in a fixed table, takes the text out of "data" and brings the
 * time to seconds. extractText, objectText and blockTexts call one another to walk nested values.
 * Nothing is kept between calls, so records can be handled in any order.
 */
#include "VEQTandrel/adapters/KRBotRecords.h"

#include "VEQTandrel/core/VEQJson.h"

#include <algorithm>
#include <cmath>

namespace veq {

namespace KRBotRecords {
namespace {

// A time above this is in milliseconds; at or below it, in seconds.
constexpr std::int64_t kMillisecondsAbove = 100'000'000'000;

struct Mapping {
    std::string_view rawType;
    std::string_view type;
    std::string_view role; // empty: not a message
};

constexpr Mapping kMappings[] = {
    {"user/message", "message", "user"},
    {"assistant/message", "message", "agent"},
    {"developer/message", "message", "system"},
    {"system/message", "message", "system"},
    {"tool/call", "tool_call", ""},
    {"tool/result", "tool_result", ""},
    {"todo/write", "todo", ""},
    {"deliverables/presented", "file", ""},
};

constexpr Mapping kStatus{"", "status", ""};

const Mapping& mappingFor(std::string_view rawType) {
    const auto* found = std::find_if(std::begin(kMappings), std::end(kMappings),
                                     [&](const Mapping& m) { return m.rawType == rawType; });
    // A type outside the table, a missing one included, becomes a "status" event without a role.
    return found == std::end(kMappings) ? kStatus : *found;
}

std::optional<std::int64_t> secondsFrom(const boost::json::value& time) {
    if (time.is_int64()) {
        const auto v = time.get_int64();
        // 1'700'000'000'123 becomes 1'700'000'000, while 1'700'000'000 stays as it is; negative
        // times are below the limit and stay too.
        return v > kMillisecondsAbove ? v / 1000 : v;
    }
    if (time.is_uint64()) return static_cast<std::int64_t>(time.get_uint64() / 1000); // only above INT64_MAX
    if (time.is_double()) {
        double d = time.get_double();
        if (d > static_cast<double>(kMillisecondsAbove)) d /= 1000;
        d = std::trunc(d);
        // Must come before the cast, which is undefined for a value outside the target's range.
        // The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string blockTexts(const boost::json::array& blocks) {
    std::string joined;
    bool first = true;
    for (const auto& block : blocks) {
        // Relies on extractText having checked that every element is an object.
        const auto& object = block.get_object();
        auto text = VEQJson::stringMember(object, "text");
        if (!text) text = VEQJson::stringMember(object, "content");
        if (!text) continue;
        // A flag rather than a test for empty text: the texts "" and "a" give "\na", while a block
        // without a text adds no line feed.
        if (!first) joined += '\n';
        first = false;
        joined += *text;
    }
    return joined;
}

std::string objectText(const boost::json::object& object) {
    for (const char* key : {"content", "text", "title"}) {
        // Empty strings are passed over, so an empty "content" with the title "T" gives "T".
        if (const auto text = VEQJson::stringMember(object, key); text && !text->empty()) return std::string(*text);
    }
    // A "content" that is present settles the result, even when it yields ""; "message" is then
    // not consulted.
    if (const auto* content = object.if_contains("content")) return extractText(content);
    if (const auto* message = object.if_contains("message")) return extractText(message);
    return {};
}

} // namespace

std::optional<boost::json::object> jsonObject(std::string_view line) { return VEQJson::parseObject(line); }

bool isRecord(std::string_view line) { return jsonObject(line).has_value(); }

std::string extractText(const boost::json::value* value) {
    if (!value) return {};
    if (value->is_string()) return std::string(value->get_string());
    if (value->is_array()) {
        const auto& array = value->get_array();
        const bool allObjects =
            std::all_of(array.begin(), array.end(), [](const boost::json::value& v) { return v.is_object(); });
        // An array that mixes objects with other values gives "", and so does an empty one.
        return allObjects ? blockTexts(array) : std::string();
    }
    if (value->is_object()) return objectText(value->get_object());
    return {};
}

SessionEvent parseEvent(const boost::json::object& record, const std::string& sessionId, std::int64_t now) {
    const std::string rawType(VEQJson::stringMember(record, "type").value_or(""));
    const auto* seqValue = record.if_contains("seq");
    const auto* timeValue = record.if_contains("time");
    const auto* dataValue = record.if_contains("data");
    // Stays null when "data" is not an object, and the event's content is then empty even if
    // "data" is a string.
    const boost::json::object* data = dataValue && dataValue->is_object() ? &dataValue->get_object() : nullptr;

    const auto& mapping = mappingFor(rawType);
    boost::json::object payload;
    payload["raw_type"] = rawType;
    payload["content"] = data ? extractText(dataValue) : std::string();
    if (!mapping.role.empty()) payload["role"] = mapping.role;
    if (mapping.type == "tool_call") {
        std::string_view tool;
        // "name" wins over "tool"; with neither, the payload still has a "tool" key, holding "".
        if (data)
            tool = VEQJson::stringMember(*data, "name").value_or(VEQJson::stringMember(*data, "tool").value_or(""));
        payload["tool"] = tool;
    }

    SessionEvent event;
    event.sessionId = sessionId;
    event.seq = seqValue ? VEQJson::wholeNumber(*seqValue).value_or(0) : 0;
    event.ts = timeValue ? secondsFrom(*timeValue).value_or(now) : now;
    event.type = std::string(mapping.type);
    event.payload = std::move(payload);
    return event;
}

} // namespace KRBotRecords

} // namespace veq
