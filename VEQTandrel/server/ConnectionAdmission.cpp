/*
 * Decides on newcomers using three tables that have to change together: all peers, the
 * unauthenticated ones by age, and their count per address. Admission enters a connection in all
 * three, authentication takes it out of the last two, and removal clears whatever remains.
 */
#include "VEQTandrel/server/ConnectionAdmission.h"

namespace veq {

ConnectionAdmission::ConnectionAdmission(const Limits& limits)
    : limits_(limits),
      rate_(limits.newConnectionsPerSecondPerAddress, limits.newConnectionBurstPerAddress, limits.maxTrackedAddresses) {
}

std::size_t ConnectionAdmission::unauthenticatedFrom(const std::string& address) const {
    const auto it = waitingPerAddress_.find(address);
    return it == waitingPerAddress_.end() ? 0 : it->second;
}

std::optional<ConnectionAdmission::Id> ConnectionAdmission::oldestEvictable(const std::string* address,
                                                                            const Evictable& evictable) const {
    for (const auto& [id, from] : waiting_)
        if ((!address || from == *address) && evictable(id)) return id;
    return std::nullopt;
}

ConnectionAdmission::Decision ConnectionAdmission::admit(const std::string& address, SteadyClock::time_point now,
                                                         const Evictable& evictable) {
    Decision decision;
    // The rate is checked first, so a newcomer that is too fast evicts nobody.
    if (!rate_.allow(address, now)) {
        decision.verdict = Verdict::refusedTooFast;
        return decision;
    }
    std::optional<Id> evict;
    // At a cap of 2, an address's third connection evicts one of its own, keeping its count at 2.
    if (unauthenticatedFrom(address) >= limits_.maxUnauthenticatedPerAddress) {
        evict = oldestEvictable(&address, evictable);
        if (!evict) return decision;
    } else if (peers_.size() >= limits_.maxConnections || waiting_.size() >= limits_.maxUnauthenticated) {
        evict = oldestEvictable(nullptr, evictable);
        if (!evict) return decision;
    }
    if (evict) {
        decision.evicted = evict;
        // Copied before removed() erases the peer that holds it.
        decision.evictedAddress = peers_.at(*evict).address;
        removed(*evict);
    }
    decision.verdict = Verdict::admitted;
    // Ids only grow, so the order of `waiting_` is the order of arrival.
    decision.id = nextId_++;
    peers_.emplace(decision.id, Peer{address, false});
    waiting_.emplace(decision.id, address);
    ++waitingPerAddress_[address];
    return decision;
}

void ConnectionAdmission::authenticated(Id id) {
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.authenticated) return;
    it->second.authenticated = true;
    forgetUnauthenticated(id, it->second.address);
}

void ConnectionAdmission::removed(Id id) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    // Has to precede the erase, since the address passed is a reference into the peer.
    if (!it->second.authenticated) forgetUnauthenticated(id, it->second.address);
    peers_.erase(it);
}

void ConnectionAdmission::forgetUnauthenticated(Id id, const std::string& address) {
    waiting_.erase(id);
    // Dropping counts that reach zero keeps the map limited to addresses with waiting connections.
    if (auto it = waitingPerAddress_.find(address); it != waitingPerAddress_.end() && --it->second == 0)
        waitingPerAddress_.erase(it);
}

} // namespace veq
