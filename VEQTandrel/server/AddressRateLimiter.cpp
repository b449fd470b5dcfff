/*
 * Refills buckets lazily from the time passed since the last attempt, so no timer is needed. Only
 * an unknown address meeting a full table triggers a sweep.
 */
#include "VEQTandrel/server/AddressRateLimiter.h"

#include <algorithm>
#include <chrono>

namespace veq {

// With a burst below 1 no bucket could ever pay for a connection; with no room for addresses,
// forgetSome would have no entry to erase.
AddressRateLimiter::AddressRateLimiter(double perSecond, double burst, std::size_t maxAddresses)
    : perSecond_(perSecond), burst_(std::max(burst, 1.0)), maxAddresses_(std::max<std::size_t>(maxAddresses, 1)) {}

// At 2 per second and a burst of 5, 0.5 tokens become 3.5 after 1.5 seconds.
double AddressRateLimiter::refilled(const Bucket& bucket, SteadyClock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilledAt).count();
    return std::min(burst_, bucket.tokens + std::max(elapsed, 0.0) * perSecond_);
}

bool AddressRateLimiter::allow(const std::string& address, SteadyClock::time_point now) {
    auto it = buckets_.find(address);
    if (it == buckets_.end()) {
        if (buckets_.size() >= maxAddresses_) forgetSome(now);
        it = buckets_.emplace(address, Bucket{burst_, now}).first;
    }
    auto& bucket = it->second;
    bucket.tokens = refilled(bucket, now);
    bucket.refilledAt = now;
    // A refused attempt costs nothing: the fraction gained so far stays in the bucket.
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

void AddressRateLimiter::forgetSome(SteadyClock::time_point now) {
    // A full bucket holds nothing worth remembering: a new one would start full as well.
    std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= burst_; });
    if (buckets_.size() < maxAddresses_) return;
    const auto idlest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.refilledAt < b.second.refilledAt;
    });
    buckets_.erase(idlest);
}

} // namespace veq
