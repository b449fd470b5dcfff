#pragma once

#include "VEQTandrel/core/SessionEvent.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// How one line of a Claude Code session log becomes an event. Nothing here fails: a line that is
// not a JSON object becomes an "error" event. One mapper serves the lines of one read, one thread.
class ClaudeEventMapper {
public:
    // Longest "raw" text kept of a line that is no record, in characters.
    static constexpr std::size_t kRawPrefixCharacters = 2000;

    using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

    ClaudeEventMapper();
    ~ClaudeEventMapper();
    ClaudeEventMapper(const ClaudeEventMapper&) = delete;
    ClaudeEventMapper& operator=(const ClaudeEventMapper&) = delete;

    // The line's event, numbered `seq`; `now` (Unix seconds) stands in for missing or unreadable times.
    SessionEvent parseLine(std::string_view line, const std::string& sessionId, std::int64_t seq, std::int64_t now);

    // The "error" event of a line that is no record, showing the line's first characters.
    static SessionEvent unparsableLine(std::string_view line, const std::string& sessionId, std::int64_t seq,
                                       std::int64_t now);

    // Whether the line is a record (a JSON object), which parseLine maps to its own event rather
    // than to an "error" one.
    bool isRecord(std::string_view line);

    // The text of a record whose kind is exactly "user" (possibly empty); absent for any other line.
    std::optional<std::string> userText(std::string_view line);

    // An RFC 3339 date-time with or without fractional seconds; absent for anything else.
    static std::optional<TimePoint> parseISO(std::string_view text);

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

} // namespace veq
