/*
 * Keeps the held keys in a set under one mutex: take blocks and tryTake gives up at once, and a
 * Turn releases its key when destroyed or assigned over.
 */
#include "VEQTandrel/adapters/ReadTurns.h"

#include <utility>

namespace veq {

ReadTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}

ReadTurns::Turn& ReadTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        handBack();
        turns_ = std::exchange(other.turns_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

ReadTurns::Turn::~Turn() { handBack(); }

// A moved-from Turn holds null and so releases nothing.
void ReadTurns::Turn::handBack() {
    if (auto* turns = std::exchange(turns_, nullptr)) turns->handBack(key_);
}

ReadTurns::Turn ReadTurns::take(const std::string& key) {
    std::unique_lock lock(mutex_);
    handedBack_.wait(lock, [&] { return !held_.contains(key); });
    held_.insert(key);
    return Turn(*this, key);
}

std::optional<ReadTurns::Turn> ReadTurns::tryTake(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!held_.insert(key).second) return std::nullopt;
    return Turn(*this, key);
}

void ReadTurns::handBack(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(key);
    }
    // Waiters for different keys share this condition, so waking just one could wake the wrong
    // one.
    handedBack_.notify_all();
}

} // namespace veq
