#pragma once

#include "VEQTandrel/core/SessionEvent.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How one line of a Claude Code session log becomes an event. Nothing here fails: a line that is
// not a JSON object becomes an "error" event.
namespace ClaudeEventMapper {

// Longest "raw" text kept of a line that is no record, in characters.
inline constexpr std::size_t kRawPrefixCharacters = 2000;

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The line's event, numbered `seq`; `now` (Unix seconds) stands in for missing or unreadable times.
SessionEvent parseLine(std::string_view line, const std::string& sessionId, std::int64_t seq, std::int64_t now);

// "type" when it is text, else "role" when it is text, else empty text.
std::string recordKind(const boost::json::object& record);
// The record's readable text, possibly empty.
std::string extractText(const boost::json::object& record);
// An RFC 3339 date-time with or without fractional seconds; absent for anything else.
std::optional<TimePoint> parseISO(std::string_view text);

} // namespace ClaudeEventMapper
