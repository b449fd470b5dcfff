#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veq {

namespace platform {

// A one-shot cancellation that a waiter can block on with a deadline, or watch with poll() through
// its file descriptor (readable once fired).
class CancelSignal {
public:
    CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    // Fires the signal; later calls do nothing.
    void fire();
    bool fired() const;
    // Blocks until the signal fires (true) or the deadline passes (false).
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
    // Readable once the signal has fired; -1 when no descriptor could be made (waitUntil still works).
    int pollFd() const { return fd_.get(); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool fired_ = false;
    UniqueFd fd_;
};

// Blocks until `first` or `second` fires (true) or the deadline passes (false).
bool waitForEither(const CancelSignal& first, const CancelSignal& second,
                   std::chrono::steady_clock::time_point deadline);

} // namespace platform

} // namespace veq
