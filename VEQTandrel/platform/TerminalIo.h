#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace veq {

// The few terminal operations a question on the controlling terminal needs.
namespace platform::TerminalIo {

bool isTerminal(int fd);
// Drops input typed before the question was asked, so an old keystroke cannot answer it.
void discardTypedAhead(int fd);
// The terminal `fd` is attached to, opened again for writing; empty when there is none.
UniqueFd openForWriting(int fd);
bool writeAll(int fd, std::string_view text);

enum class LineStatus { line, timedOut, cancelled, closed };

struct LineRead {
    LineStatus status = LineStatus::closed;
    std::string text;       // the line without its line feed, at most maxBytes of it
    bool truncated = false; // the line was longer than maxBytes
};

// Reads one line from `fd`, giving up at `deadline` or as soon as `cancelFd` becomes readable
// (-1: no cancel). Never blocks past either.
LineRead readLine(int fd, std::chrono::steady_clock::time_point deadline, int cancelFd, std::size_t maxBytes);

} // namespace platform::TerminalIo

} // namespace veq
