#include "VEQTandrel/adapters/ClaudeEventMapper.h"

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Graphemes.h"

#include <cmath>
#include <utility>

namespace ClaudeEventMapper {
namespace {

using VEQJson::stringMember;

std::string_view eventTypeFor(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"assistant", "message"}, {"user", "message"},         {"message", "message"}, {"thinking", "thinking"},
        {"tool_use", "tool_call"}, {"tool_call", "tool_call"}, {"tool_result", "tool_result"},
        {"system", "status"},      {"status", "status"},       {"file", "file"},
        {"error", "error"},
    };
    for (const auto& [rawKind, type] : kTypes)
        if (rawKind == kind) return type;
    return "message";
}

// The member as an array whose elements are all objects; an array with anything else in it is no such array.
const boost::json::array* arrayOfObjects(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_array()) return nullptr;
    for (const auto& element : member->get_array())
        if (!element.is_object()) return nullptr;
    return &member->get_array();
}

// Joins, with a line feed between them, the first text member each element has among `keys`;
// elements with none add nothing.
std::string joinTexts(const boost::json::array& elements, std::initializer_list<std::string_view> keys) {
    std::string joined;
    bool first = true;
    for (const auto& element : elements) {
        for (const auto key : keys) {
            if (const auto text = stringMember(element.get_object(), key)) {
                if (!first) joined += '\n';
                joined += *text;
                first = false;
                break;
            }
        }
    }
    return joined;
}

std::optional<std::int64_t> secondsFromMilliseconds(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64() / 1000;
    if (value.is_uint64()) return static_cast<std::int64_t>(value.get_uint64() / 1000);
    if (!value.is_double()) return std::nullopt;
    const double seconds = std::trunc(value.get_double() / 1000.0);
    // 2^63 is exact as a double; anything at or beyond it in magnitude (or not finite) is no time.
    if (!std::isfinite(seconds) || seconds < -9223372036854775808.0 || seconds >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

std::int64_t eventTime(const boost::json::object& record, std::int64_t now) {
    const auto* stamp = record.if_contains("timestamp");
    if (!stamp) return now;
    if (stamp->is_string()) {
        const auto& text = stamp->get_string();
        const auto time = parseISO(std::string_view(text.data(), text.size()));
        if (!time) return now;
        return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
    }
    return secondsFromMilliseconds(*stamp).value_or(now);
}

// Reads fixed-width fields of a date-time text from left to right.
class DateTimeReader {
public:
    explicit DateTimeReader(std::string_view text) : text_(text) {}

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
        for (std::size_t i = count; i < 6; ++i) microseconds *= 10;
        return count > 0;
    }
    // "Z", or a signed offset "+hh:mm" or "+hhmm", as seconds east of UTC.
    bool zone(int& offsetSeconds) {
        if (literal('Z')) {
            offsetSeconds = 0;
            return true;
        }
        int sign = 0;
        if (literal('+')) sign = 1;
        else if (literal('-')) sign = -1;
        else return false;
        int hours = 0;
        int minutes = 0;
        if (!digits(2, hours)) return false;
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

std::optional<TimePoint> parseISO(std::string_view text) {
    using namespace std::chrono;
    DateTimeReader reader(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    std::int64_t microseconds = 0;
    if (!reader.digits(4, year) || !reader.literal('-') || !reader.digits(2, month) || !reader.literal('-') ||
        !reader.digits(2, day) || !reader.literal('T') || !reader.digits(2, hour) || !reader.literal(':') ||
        !reader.digits(2, minute) || !reader.literal(':') || !reader.digits(2, second))
        return std::nullopt;
    if (reader.literal('.') && !reader.fraction(microseconds)) return std::nullopt;
    if (!reader.zone(offset) || !reader.atEnd()) return std::nullopt;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return TimePoint(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second - offset) +
           std::chrono::microseconds(microseconds);
}

std::string recordKind(const boost::json::object& record) {
    if (const auto type = stringMember(record, "type")) return std::string(*type);
    if (const auto role = stringMember(record, "role")) return std::string(*role);
    return {};
}

std::string extractText(const boost::json::object& record) {
    if (const auto content = stringMember(record, "content")) return std::string(*content);
    if (const auto* message = record.if_contains("message"); message && message->is_object()) {
        const auto& inner = message->get_object();
        if (const auto content = stringMember(inner, "content")) return std::string(*content);
        if (const auto* blocks = arrayOfObjects(inner, "content")) return joinTexts(*blocks, {"text", "content"});
    }
    if (const auto* blocks = arrayOfObjects(record, "content")) return joinTexts(*blocks, {"text"});
    if (const auto text = stringMember(record, "text")) return std::string(*text);
    return {};
}

SessionEvent parseLine(std::string_view line, const std::string& sessionId, std::int64_t seq, std::int64_t now) {
    const auto record = VEQJson::parseObject(line);
    if (!record) {
        boost::json::object payload{{"raw", platform::Graphemes::prefix(line, kRawPrefixCharacters)},
                                    {"reason", "PARSE_FAILED"}};
        return {sessionId, seq, now, "error", std::move(payload)};
    }
    const auto kind = recordKind(*record);
    boost::json::object payload;
    if (const auto role = stringMember(*record, "role"))
        payload["role"] = *role;
    else
        payload["role"] = kind == "assistant" ? "agent" : "user";
    payload["content"] = extractText(*record);
    payload["raw_type"] = kind;
    if (const auto name = stringMember(*record, "name")) payload["tool"] = *name;
    return {sessionId, seq, eventTime(*record, now), std::string(eventTypeFor(kind)), std::move(payload)};
}

} // namespace ClaudeEventMapper
