#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace veq {

// How often each peer address may open a connection: a token bucket per address that holds
// `burst` tokens and gains `perSecond` of them each second. The table of addresses is bounded: past
// `maxAddresses`, addresses whose bucket is full again are forgotten first, then the longest idle.
class AddressRateLimiter {
public:
    AddressRateLimiter(double perSecond, double burst, std::size_t maxAddresses);

    // Takes one token from the address's bucket; false when it is empty.
    bool allow(const std::string& address, SteadyClock::time_point now);
    std::size_t trackedAddresses() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        SteadyClock::time_point refilledAt;
    };
    double refilled(const Bucket& bucket, SteadyClock::time_point now) const;
    void forgetSome(SteadyClock::time_point now);

    const double perSecond_;
    const double burst_;
    const std::size_t maxAddresses_;
    std::unordered_map<std::string, Bucket> buckets_;
};

} // namespace veq
