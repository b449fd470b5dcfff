#include "VEQTandrel/platform/CancelSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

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

} // namespace platform

} // namespace veq
