/*
 * Keeps written lines for their storage: give() counts a line by its capacity and take() subtracts
 * the capacity it gets back, so bytes_ matches lines_ whenever the lock is free.
 */
#include "VEQTandrel/server/LinePool.h"

namespace veq {

std::string LinePool::take() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return {};
    std::string line = std::move(lines_.back());
    lines_.pop_back();
    bytes_ -= line.capacity();
    return line;
}

void LinePool::give(std::string line) {
    const auto size = line.capacity();
    if (size < kMinKeptBytes || size > kMaxKeptBytes) return;
    std::lock_guard lock(mutex_);
    if (bytes_ + size > kMaxPooledBytes) return;
    bytes_ += size;
    lines_.push_back(std::move(line));
}

std::size_t LinePool::pooledBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace veq
