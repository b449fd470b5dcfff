#include "VEQTandrel/platform/CancelSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace veq {

namespace platform {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::fire() {
    {
        std::lock_guard lock(mutex_);
        if (fired_) return;
        fired_ = true;
    }
    if (fd_) {
        const std::uint64_t one = 1;
        // The counter only ever goes from 0 to 1, so this write cannot block or overflow.
        [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
    }
    changed_.notify_all();
}

bool CancelSignal::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

bool CancelSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return fired_; });
}

bool waitForEither(const CancelSignal& first, const CancelSignal& second,
                   std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    if (first.pollFd() < 0 || second.pollFd() < 0) {
        // Without descriptors to poll, watch one signal in short slices and look at the other between them.
        constexpr auto kSlice = milliseconds(20);
        while (!second.fired()) {
            const auto sliceEnd = std::min(deadline, steady_clock::now() + kSlice);
            if (first.waitUntil(sliceEnd)) return true;
            if (sliceEnd == deadline) return second.fired();
        }
        return true;
    }
    pollfd fds[2] = {{first.pollFd(), POLLIN, 0}, {second.pollFd(), POLLIN, 0}};
    for (;;) {
        if (first.fired() || second.fired()) return true;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero()) return false;
        // Round up so the wait never ends just before the deadline and spins.
        const auto timeout = static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 60'000));
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return first.fired() || second.fired();
    }
}

} // namespace platform

} // namespace veq
