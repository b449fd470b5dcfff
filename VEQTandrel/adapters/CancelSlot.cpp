/*
 * Keeps one shared signal behind a mutex; a caller of get() holds its own reference, so set() may
 * replace the signal while that call still runs.
 */
#include "VEQTandrel/adapters/CancelSlot.h"

namespace veq {

CancelSlot& CancelSlot::operator=(const CancelSlot& other) {
    // other.get() has released its lock before set() takes this slot's, so two slots assigned to
    // each other cannot deadlock.
    if (this != &other) set(other.get());
    return *this;
}

void CancelSlot::set(std::shared_ptr<const platform::CancelSignal> signal) {
    std::lock_guard lock(mutex_);
    signal_ = std::move(signal);
}

std::shared_ptr<const platform::CancelSignal> CancelSlot::get() const {
    static const auto never = std::make_shared<const platform::CancelSignal>();
    std::lock_guard lock(mutex_);
    return signal_ ? signal_ : never;
}

} // namespace veq
