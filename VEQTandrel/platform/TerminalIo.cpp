/*
 * Asks for and collects a line of terminal input under a deadline, with helpers for job control
 * and output. The functions work on descriptors the caller passes in and keep no state between
 * calls; only the signal guard holds something, the thread's earlier mask. Reading waits in poll,
 * so that input, cancellation and the deadline are watched together.
 */
#include "VEQTandrel/platform/TerminalIo.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace veq {

namespace platform::TerminalIo {
namespace {

constexpr std::size_t kReadChunk = 256;

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up, so 0.3 ms left gives 1 and not 0, which readLine takes as the deadline having
    // passed.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool isBackgroundJob(int fd) {
    // Fails with ENOTTY for a terminal that is not the controlling one.
    const pid_t foreground = ::tcgetpgrp(fd);
    // The -1 of a failed tcgetpgrp must be ruled out first, since it differs from any real process
    // group and would look like a background job.
    return foreground >= 0 && foreground != ::getpgrp();
}

BackgroundStopsHeld::BackgroundStopsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTTIN);
    sigaddset(&stops, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

// The mask belongs to a thread, so the guard must be destroyed on the thread that created it.
// Restoring the saved mask, rather than unblocking both signals, keeps them blocked if they
// already were, which also lets guards nest.
BackgroundStopsHeld::~BackgroundStopsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void discardTypedAhead(int fd) { ::tcflush(fd, TCIFLUSH); }

UniqueFd openForWriting(int fd) {
    char name[PATH_MAX] = {};
    if (::ttyname_r(fd, name, sizeof name) != 0) return UniqueFd();
    return UniqueFd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
}

// A write may take only part of the text; the rest is sent in further rounds. On false, some of it
// may already have gone out.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

LineRead readLine(int fd, std::chrono::steady_clock::time_point deadline, int cancelFd, std::size_t maxBytes) {
    LineRead result;
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        // Recomputed on each round, so interruptions and partial input never extend the total
        // wait.
        const int timeout = millisecondsUntil(deadline);
        if (timeout == 0) {
            result.status = LineStatus::timedOut;
            return result;
        }
        const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) return result; // closed
        if (ready <= 0) continue;                       // interrupted or timed out: the loop decides
        // Looked at before the input, so cancellation wins when both are ready.
        if (cancelFd >= 0 && (fds[1].revents & POLLIN)) {
            result.status = LineStatus::cancelled;
            return result;
        }
        if (fds[0].revents & POLLNVAL) return result;
        // A hangup or error also leads to the read, which fetches what is still buffered or
        // reports the end.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[kReadChunk];
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The status stays closed, while text received before the end remains in the result.
        if (got <= 0) return result; // end of input or a read error
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            if (chunk[i] == '\n') {
                result.status = LineStatus::line;
                return result;
            }
            // Excess bytes are still consumed up to the line feed, so they don't turn up as the
            // next answer: with maxBytes 3, "abcde" gives "abc" and truncated.
            if (result.text.size() < maxBytes)
                result.text.push_back(chunk[i]);
            else
                result.truncated = true;
        }
    }
}

} // namespace platform::TerminalIo

} // namespace veq
