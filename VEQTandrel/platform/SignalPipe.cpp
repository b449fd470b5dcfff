#include "VEQTandrel/platform/SignalPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace veq {

namespace platform {

namespace {

// Where the handler writes; -1 while no instance lives. Read inside the handler, so lock-free.
std::atomic<int> gWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int signal) {
    const int saved = errno;
    const int fd = gWriteFd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // A full pipe already holds signals enough to act on; this one may go.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

std::unique_ptr<SignalPipe> SignalPipe::open(std::initializer_list<int> numbers) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    int expected = -1;
    if (!gWriteFd.compare_exchange_strong(expected, writeEnd.get())) return nullptr;
    std::unique_ptr<SignalPipe> pipe(new SignalPipe(std::move(readEnd), std::move(writeEnd)));
    for (const int signal : numbers) {
        struct sigaction action {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted calls elsewhere carry on; the pipe is what tells about the signal.
        action.sa_flags = SA_RESTART;
        Installed installed{signal, {}};
        if (::sigaction(signal, &action, &installed.previous) != 0) return nullptr;
        pipe->installed_.push_back(installed);
    }
    return pipe;
}

SignalPipe::SignalPipe(UniqueFd readEnd, UniqueFd writeEnd)
    : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)) {}

SignalPipe::~SignalPipe() {
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
        ::sigaction(it->signal, &it->previous, nullptr);
    gWriteFd.store(-1);
}

std::optional<int> SignalPipe::take() {
    unsigned char byte = 0;
    for (;;) {
        const auto n = ::read(readEnd_.get(), &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

} // namespace platform

} // namespace veq
