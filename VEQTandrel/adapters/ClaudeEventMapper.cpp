/*
 * Turns one log line at a time into a SessionEvent. The Reader parses the line into a simdjson
 * object, falling back to Boost.JSON for numbers simdjson refuses; small helpers then pick out
 * kind, role, text and time, and the results are copied into the event's payload. A line that is
 * no JSON object becomes an error event instead of being dropped. The same kind and text rules
 * serve userText(). Parsed objects live in the mapper's single parser, so each new line
 * invalidates the previous one, and a mapper must not be used by two threads at once.
 */
#include "VEQTandrel/adapters/ClaudeEventMapper.h"

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Graphemes.h"

#include <boost/json/serialize.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace veq {

namespace {

using simdjson::dom::element;

std::string_view eventTypeFor(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"assistant", "message"},
        {"user", "message"},
        {"message", "message"},
        {"thinking", "thinking"},
        {"tool_use", "tool_call"},
        {"tool_call", "tool_call"},
        {"tool_result", "tool_result"},
        {"system", "status"},
        {"status", "status"},
        {"file", "file"},
        {"error", "error"},
    };
    for (const auto& [rawKind, type] : kTypes)
        if (rawKind == kind) return type;
    // Unknown kinds, and the empty kind of a record with neither type nor role, are shown as
    // messages.
    return "message";
}

// The member named `key`; with repeated names the last one counts, as in a reader that builds a dictionary.
std::optional<element> member(simdjson::dom::object object, std::string_view key) {
    std::optional<element> found;
    for (const auto field : object)
        if (field.key == key) found = field.value;
    return found;
}

std::optional<std::string_view> asText(element value) {
    std::string_view text;
    // get() returns an error code, which is true on failure, here when the value is no string. The
    // view points into the parser's document and must be copied before the next line is parsed.
    if (value.get_string().get(text)) return std::nullopt;
    return text;
}

std::optional<simdjson::dom::object> asObject(element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return std::nullopt;
    return object;
}

std::optional<std::string_view> textMember(simdjson::dom::object object, std::string_view key) {
    const auto value = member(object, key);
    return value ? asText(*value) : std::nullopt;
}

std::optional<simdjson::dom::object> objectMember(simdjson::dom::object object, std::string_view key) {
    const auto value = member(object, key);
    return value ? asObject(*value) : std::nullopt;
}

// The member as an array whose elements are all objects; an array with anything else in it is no such array.
std::optional<simdjson::dom::array> arrayOfObjects(simdjson::dom::object object, std::string_view key) {
    const auto value = member(object, key);
    simdjson::dom::array elements;
    if (!value || value->get_array().get(elements)) return std::nullopt;
    for (const auto element : elements)
        if (!element.is_object()) return std::nullopt;
    return elements;
}

// Joins, with a line feed between them, the first text member each element has among `keys`;
// elements with none add nothing.
std::string joinTexts(simdjson::dom::array elements, std::initializer_list<std::string_view> keys) {
    std::string joined;
    // A flag rather than joined.empty(), because an empty text counts as a piece: "" followed by
    // "a" gives a line feed and then "a".
    bool first = true;
    for (const auto element : elements) {
        for (const auto key : keys) {
            // The order of keys is their priority, and one element adds at most one text. The
            // dereference relies on arrayOfObjects() having checked that each element is an
            // object.
            if (const auto text = textMember(*asObject(element), key)) {
                if (!first) joined += '\n';
                joined += *text;
                first = false;
                break;
            }
        }
    }
    return joined;
}

// A type that is not a string is passed over like a missing one, so the role can still decide.
std::string recordKind(simdjson::dom::object record) {
    if (const auto type = textMember(record, "type")) return std::string(*type);
    if (const auto role = textMember(record, "role")) return std::string(*role);
    return {};
}

// The first form that fits wins, even if its text is empty: plain content, then content inside
// message, then content blocks, then text. Message blocks may give "text" or "content", so a tool
// result with string content is shown; blocks directly in the record give "text" only. A message
// whose content has neither form lets the search go on in the record.
std::string extractText(simdjson::dom::object record) {
    if (const auto content = textMember(record, "content")) return std::string(*content);
    if (const auto message = objectMember(record, "message")) {
        if (const auto content = textMember(*message, "content")) return std::string(*content);
        if (const auto blocks = arrayOfObjects(*message, "content")) return joinTexts(*blocks, {"text", "content"});
    }
    if (const auto blocks = arrayOfObjects(record, "content")) return joinTexts(*blocks, {"text"});
    if (const auto text = textMember(record, "text")) return std::string(*text);
    return {};
}

std::optional<std::int64_t> secondsFromMilliseconds(element value) {
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    double doubleValue = 0;
    // Integer division drops the fraction toward zero, as trunc does for doubles below:
    // 1700000000123 gives 1700000000 and -1500 gives -1.
    if (value.is_int64() && !value.get_int64().get(signedValue)) return signedValue / 1000;
    // Values above the signed range arrive as unsigned; divided by 1000, even the largest fits a
    // signed 64-bit integer.
    if (value.is_uint64() && !value.get_uint64().get(unsignedValue))
        return static_cast<std::int64_t>(unsignedValue / 1000);
    if (!value.is_double() || value.get_double().get(doubleValue)) return std::nullopt;
    const double seconds = std::trunc(doubleValue / 1000.0);
    // 2^63 is exact as a double; anything at or beyond it in magnitude (or not finite) is no time.
    if (!std::isfinite(seconds) || seconds < -9223372036854775808.0 || seconds >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

// The caller's now stands in whenever the stamp is missing, unreadable or of another type. A
// string is read only as a date-time, so digits in quotes also give now; plain numbers are taken
// as milliseconds.
std::int64_t eventTime(simdjson::dom::object record, std::int64_t now) {
    const auto stamp = member(record, "timestamp");
    if (!stamp) return now;
    if (const auto text = asText(*stamp)) {
        const auto time = ClaudeEventMapper::parseISO(*text);
        if (!time) return now;
        return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
    }
    return secondsFromMilliseconds(*stamp).value_or(now);
}

// Numbers too large for a double's finite range mean nothing here: as null they read as "no time".
void dropNonFiniteNumbers(boost::json::value& value) {
    // Left as it is, an infinite value would be serialized as a number that simdjson refuses again
    // on the second parse.
    if (value.is_double() && !std::isfinite(value.get_double()))
        value = nullptr;
    else if (value.is_array())
        for (auto& element : value.get_array())
            dropNonFiniteNumbers(element);
    else if (value.is_object())
        for (auto& field : value.get_object())
            dropNonFiniteNumbers(field.value());
}

// Reads fixed-width fields of a date-time text from left to right.
class DateTimeReader {
public:
    explicit DateTimeReader(std::string_view text) : text_(text) {}

    // Moves on only when all count digits are there; on failure the position stays, though out may
    // have changed. The position never passes the end, so the subtraction cannot wrap.
    bool digits(std::size_t count, int& out) {
        if (text_.size() - pos_ < count) return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        pos_ += count;
        return true;
    }
    // Consumes the character only on a match, so a call can also serve as a test for an optional
    // one.
    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // One or more digits after a ".", as microseconds (digits past the sixth are dropped).
    bool fraction(std::int64_t& microseconds) {
        std::size_t count = 0;
        microseconds = 0;
        for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_, ++count)
            if (count < 6) microseconds = microseconds * 10 + (text_[pos_] - '0');
        // Pads short fractions to six places: ".5" gives 500000, while ".1234567" gives 123456.
        for (std::size_t i = count; i < 6; ++i)
            microseconds *= 10;
        return count > 0;
    }
    // "Z", or a signed offset "+hh:mm" or "+hhmm", as seconds east of UTC.
    bool zone(int& offsetSeconds) {
        if (literal('Z')) {
            offsetSeconds = 0;
            return true;
        }
        int sign = 0;
        if (literal('+'))
            sign = 1;
        else if (literal('-'))
            sign = -1;
        else
            return false;
        int hours = 0;
        int minutes = 0;
        if (!digits(2, hours)) return false;
        // The result is ignored on purpose, which makes the colon optional: "+05:30" and "+0530"
        // both give 19800, and "-0800" gives -28800.
        literal(':');
        if (!digits(2, minutes) || hours > 23 || minutes > 59) return false;
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
        return true;
    }
    bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// Parses lines with one reusable simdjson parser; its buffers grow to the longest line read.
struct ClaudeEventMapper::Reader {
    static constexpr std::size_t kInitialCapacity = 64 * 1024;

    simdjson::dom::parser parser;
    std::string rewritten;

    // The line as a JSON object, or absent when it is no record. Nesting deeper than VEQJson's limit is no
    // record.
    std::optional<simdjson::dom::object> record(std::string_view line) {
        // The depth limit can be set only through allocate(), so this runs before the first parse;
        // afterwards the limits match and parse() enlarges the buffers by itself. A failed
        // allocation makes the line no record.
        if (parser.max_depth() != VEQJson::kMaxDepth &&
            parser.allocate(std::max<std::size_t>(line.size(), kInitialCapacity), VEQJson::kMaxDepth))
            return std::nullopt;
        element root;
        // Given a pointer and a length, simdjson copies the line into a padded buffer of its own,
        // so the view needs no spare bytes after it. The object returned refers to the parser's
        // document and lasts until the next parse.
        const auto error = parser.parse(line.data(), line.size()).get(root);
        // Only number errors get the slower second reading; any other error means the line is no
        // record.
        if (error == simdjson::NUMBER_ERROR) return recordWithWideNumbers(line);
        if (error) return std::nullopt;
        return asObject(root);
    }

private:
    // Valid JSON may hold integers past 64 bits or numbers past a double's range, which simdjson
    // refuses; such a line is read through Boost.JSON and handed back with its numbers made ordinary.
    std::optional<simdjson::dom::object> recordWithWideNumbers(std::string_view line) {
        auto value = VEQJson::parse(line);
        if (!value || !value->is_object()) return std::nullopt;
        dropNonFiniteNumbers(*value);
        // Integers past 64 bits have become doubles by now, so they are written in a form simdjson
        // accepts, at the cost of their last digits.
        rewritten = boost::json::serialize(*value);
        element root;
        if (parser.parse(rewritten).get(root)) return std::nullopt;
        return asObject(root);
    }
};

ClaudeEventMapper::ClaudeEventMapper() : reader_(std::make_unique<Reader>()) {}
// Defined here because deleting a Reader needs its complete type.
ClaudeEventMapper::~ClaudeEventMapper() = default;

std::optional<ClaudeEventMapper::TimePoint> ClaudeEventMapper::parseISO(std::string_view text) {
    using namespace std::chrono;
    DateTimeReader reader(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    std::int64_t microseconds = 0;
    // Fields are read strictly from left to right, each starting where the last one ended. A
    // lower-case "t" or a space between date and time is refused.
    if (!reader.digits(4, year) || !reader.literal('-') || !reader.digits(2, month) || !reader.literal('-') ||
        !reader.digits(2, day) || !reader.literal('T') || !reader.digits(2, hour) || !reader.literal(':') ||
        !reader.digits(2, minute) || !reader.literal(':') || !reader.digits(2, second))
        return std::nullopt;
    // The fraction may be missing, but a "." without a digit after it is an error.
    if (reader.literal('.') && !reader.fraction(microseconds)) return std::nullopt;
    // A zone is required, and nothing may follow it; a time without one could not be placed in
    // UTC.
    if (!reader.zone(offset) || !reader.atEnd()) return std::nullopt;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // The reader checks only digits, so ranges are checked here: ok() refuses dates such as
    // February 30, and a leap second written as 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The offset is east of UTC and so is subtracted: 12:00:00+02:00 becomes 10:00:00 UTC. Done on
    // the time point, this carries over midnight and year ends correctly.
    return TimePoint(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second - offset) +
           std::chrono::microseconds(microseconds);
}

// A record of type "assistant" with a message holding one text block "Hi" gives an event of type
// "message" with role "agent", content "Hi" and raw_type "assistant". Only a role at the top level
// of the record is used as written; without one, every kind but "assistant" counts as the user's.
SessionEvent ClaudeEventMapper::parseLine(std::string_view line, const std::string& sessionId, std::int64_t seq,
                                          std::int64_t now) {
    const auto record = reader_->record(line);
    if (!record) return unparsableLine(line, sessionId, seq, now);
    const auto kind = recordKind(*record);
    boost::json::object payload;
    if (const auto role = textMember(*record, "role"))
        payload["role"] = *role;
    else
        payload["role"] = kind == "assistant" ? "agent" : "user";
    payload["content"] = extractText(*record);
    payload["raw_type"] = kind;
    if (const auto name = textMember(*record, "name")) payload["tool"] = *name;
    return {sessionId, seq, eventTime(*record, now), std::string(eventTypeFor(kind)), std::move(payload)};
}

SessionEvent ClaudeEventMapper::unparsableLine(std::string_view line, const std::string& sessionId, std::int64_t seq,
                                               std::int64_t now) {
    // Only a prefix of the line is kept, cut between whole characters, so a huge broken line does
    // not make a huge event. Without a readable stamp, the event takes now as its time.
    boost::json::object payload{{"raw", platform::Graphemes::prefix(line, kRawPrefixCharacters)},
                                {"reason", "PARSE_FAILED"}};
    return {sessionId, seq, now, "error", std::move(payload)};
}

// Parses the whole line, so it also replaces the document an earlier call left in the parser.
bool ClaudeEventMapper::isRecord(std::string_view line) { return reader_->record(line).has_value(); }

// Absent means the line is no user record; a user record without any text gives an empty string
// instead. A record without a type counts when its role is "user".
std::optional<std::string> ClaudeEventMapper::userText(std::string_view line) {
    const auto record = reader_->record(line);
    if (!record || recordKind(*record) != "user") return std::nullopt;
    return extractText(*record);
}

} // namespace veq
