#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

namespace veq {

// The few terminal operations a question on the controlling terminal needs.
namespace platform::TerminalIo {

bool isTerminal(int fd);
// Whether this process runs as a background job of the terminal `fd` is attached to: the terminal
// is its controlling terminal and another process group holds the foreground. Such a job that
// reads the terminal or changes its state is stopped by the kernel until the user brings it back.
// A terminal that is not the controlling one has no such rule.
bool isBackgroundJob(int fd);

// While it lives, this thread is never stopped for touching the terminal from the background
// (SIGTTIN and SIGTTOU are held back): a read fails instead, so a question asked in the foreground
// cannot freeze the process when the user moves it to the background.
class BackgroundStopsHeld {
public:
    BackgroundStopsHeld();
    ~BackgroundStopsHeld();
    BackgroundStopsHeld(const BackgroundStopsHeld&) = delete;
    BackgroundStopsHeld& operator=(const BackgroundStopsHeld&) = delete;

private:
    sigset_t previous_;
};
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
