#pragma once

#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/server/AddressRateLimiter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace veq {

// Which connections a server takes in, so that peers that never authenticate cannot keep phones
// out: new connections are rate-limited per peer address, each address holds only a few
// unauthenticated places, and a full server makes room by closing the oldest unauthenticated
// connection (of the same address when that address is at its own cap) rather than refusing the
// newcomer. Only when nothing can be closed is a newcomer refused. Not thread-safe: the server holds
// its connection lock around every call.
class ConnectionAdmission {
public:
    struct Limits {
        std::size_t maxConnections = 0;
        std::size_t maxUnauthenticated = 0;
        std::size_t maxUnauthenticatedPerAddress = 0;
        double newConnectionsPerSecondPerAddress = 0;
        double newConnectionBurstPerAddress = 0;
        std::size_t maxTrackedAddresses = 0;
    };

    using Id = std::uint64_t;
    enum class Verdict { admitted, refusedTooFast, refusedFull };
    struct Decision {
        Verdict verdict = Verdict::refusedFull;
        // The newcomer's id when admitted.
        Id id = 0;
        // An unauthenticated connection to close to make room; it no longer counts.
        std::optional<Id> evicted;
        std::string evictedAddress;
    };
    // Whether a connection may be closed to make room (one whose pair request waits for the user may
    // not). Asked of the candidates oldest first; the first it accepts is the one evicted, so it may
    // claim that connection as it accepts it.
    using Evictable = std::function<bool(Id)>;

    explicit ConnectionAdmission(const Limits& limits);

    Decision admit(const std::string& address, SteadyClock::time_point now, const Evictable& evictable);
    void authenticated(Id id);
    // Harmless for an id already gone (evicted, or removed before).
    void removed(Id id);

    std::size_t connections() const { return peers_.size(); }
    std::size_t unauthenticated() const { return waiting_.size(); }
    std::size_t unauthenticatedFrom(const std::string& address) const;

private:
    struct Peer {
        std::string address;
        bool authenticated = false;
    };
    // The oldest evictable unauthenticated connection, of `address` only when it is set.
    std::optional<Id> oldestEvictable(const std::string* address, const Evictable& evictable) const;
    void forgetUnauthenticated(Id id, const std::string& address);

    const Limits limits_;
    AddressRateLimiter rate_;
    std::unordered_map<Id, Peer> peers_;
    // Unauthenticated connections, oldest (lowest id) first.
    std::map<Id, std::string> waiting_;
    std::unordered_map<std::string, std::size_t> waitingPerAddress_;
    Id nextId_ = 1;
};

} // namespace veq
