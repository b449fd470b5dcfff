#pragma once

#include "VEQTandrel/platform/CancelSignal.h"

#include <memory>
#include <mutex>

namespace veq {

// The cancellation signal an object's calls obey, which its owner may replace while calls run:
// each call takes the one in force as it begins. A copy starts with the original's signal.
class CancelSlot {
public:
    CancelSlot() = default;
    CancelSlot(const CancelSlot& other) : signal_(other.get()) {}
    CancelSlot& operator=(const CancelSlot& other);

    // Null leaves no signal.
    void set(std::shared_ptr<const platform::CancelSignal> signal);
    // Never null: without a signal, one that never fires.
    std::shared_ptr<const platform::CancelSignal> get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const platform::CancelSignal> signal_;
};

} // namespace veq
