/*
 * Keeps credentials in a map keyed by service and account, with one mutex over the map, the modes
 * and the counters. Read and add first count the call, then let their own mode refuse it, and only
 * then touch the map. The item and putItem functions go straight to the map, so they work in any
 * mode and leave the counters alone.
 */
#include "VEQTandrel/platform/InMemoryCredentialStore.h"

namespace veq {

namespace platform {

namespace {
std::pair<std::string, std::string> keyOf(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
}
} // namespace

// Takes no lock itself: read and add call it while holding the mutex, which cannot be locked twice
// by one thread. An empty reason is replaced by a default text that suits the mode.
CredentialStore::Outcome InMemoryCredentialStore::refusal(Mode mode, const std::string& reason) const {
    const auto status = mode == Mode::unavailable ? Status::unavailable : Status::failed;
    return {status, {}, reason.empty() ? (mode == Mode::unavailable ? "no service" : "call failed") : reason};
}

CredentialStore::Outcome InMemoryCredentialStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Counted before the mode is checked, so refused calls and lookups that find nothing count as
    // well.
    ++reads_;
    if (readMode_ != Mode::working) return refusal(readMode_, readReason_);
    auto it = items_.find(keyOf(service, account));
    if (it == items_.end()) return {Status::notFound, {}, {}};
    return {Status::ok, it->second, {}};
}

CredentialStore::Outcome InMemoryCredentialStore::add(std::string_view service, std::string_view account,
                                                      const std::vector<std::uint8_t>& value) {
    std::lock_guard lock(mutex_);
    ++adds_;
    if (addMode_ != Mode::working) return refusal(addMode_, addReason_);
    // An existing item keeps its old value, since emplace does not overwrite.
    if (!items_.emplace(keyOf(service, account), value).second) return {Status::failed, {}, "item exists"};
    return {Status::ok, {}, {}};
}

void InMemoryCredentialStore::setMode(Mode mode, std::string reason) {
    std::lock_guard lock(mutex_);
    // This overwrites the add mode too, so a separate add mode has to be set after this call.
    readMode_ = addMode_ = mode;
    readReason_ = addReason_ = std::move(reason);
}

void InMemoryCredentialStore::setAddMode(Mode mode, std::string reason) {
    std::lock_guard lock(mutex_);
    addMode_ = mode;
    addReason_ = std::move(reason);
}

std::optional<std::vector<std::uint8_t>> InMemoryCredentialStore::item(std::string_view service,
                                                                       std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(keyOf(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void InMemoryCredentialStore::putItem(std::string_view service, std::string_view account,
                                      std::vector<std::uint8_t> value) {
    std::lock_guard lock(mutex_);
    // Unlike add, this replaces a value already stored under the key.
    items_[keyOf(service, account)] = std::move(value);
}

int InMemoryCredentialStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int InMemoryCredentialStore::addCount() const {
    std::lock_guard lock(mutex_);
    return adds_;
}

} // namespace platform

} // namespace veq
