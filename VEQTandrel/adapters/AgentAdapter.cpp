/*
 * Turns adapter health into words and back, and supplies the behaviour an adapter inherits: which
 * cancel signal a call obeys, and the combined reads built from probe(), listSessions() and
 * readEvents(). A RequestCancellation scope and cancelSignal() share one variable per thread, so a
 * request's signal reaches adapter calls without being passed as a parameter.
 */
#include "VEQTandrel/adapters/AgentAdapter.h"

#include <algorithm>
#include <utility>

namespace veq {

std::string_view toString(AdapterHealth health) {
    switch (health) {
    case AdapterHealth::online: return "online";
    case AdapterHealth::offline: return "offline";
    case AdapterHealth::needsLogin: return "needs_login";
    case AdapterHealth::error: return "error";
    }
    return "error";
}

std::optional<AdapterHealth> adapterHealthFromString(std::string_view text) {
    for (auto health : {AdapterHealth::online, AdapterHealth::offline, AdapterHealth::needsLogin, AdapterHealth::error})
        if (toString(health) == text) return health;
    return std::nullopt;
}

AdapterDescriptor ProbeResult::toDescriptor(const AgentAdapter& adapter) const {
    return {adapter.id(), adapter.displayName(), std::string(toString(health)), capabilities};
}

namespace {

thread_local std::shared_ptr<const platform::CancelSignal> requestCancel;

} // namespace

// The signal in force moves to outer_ as the new one takes its place, and the destructor puts it
// back; scopes must therefore end in reverse order, on the thread that opened them. A null signal
// lets the adapter's own apply again inside the scope.
AgentAdapter::RequestCancellation::RequestCancellation(std::shared_ptr<const platform::CancelSignal> signal)
    : outer_(std::exchange(requestCancel, std::move(signal))) {}

AgentAdapter::RequestCancellation::~RequestCancellation() { requestCancel = std::move(outer_); }

std::shared_ptr<const platform::CancelSignal> AgentAdapter::cancelSignal() const {
    return requestCancel ? requestCancel : cancel_.get();
}

std::optional<std::vector<SessionSummary>> AgentAdapter::listOnlineSessions(std::int64_t limit) {
    if (probe().health != AdapterHealth::online) return std::nullopt;
    return listSessions(limit);
}

std::optional<ListedSessionEvents> AgentAdapter::readListedSession(const std::string& sessionId, std::int64_t sinceSeq,
                                                                   std::int64_t limit, std::int64_t lookupLimit) {
    if (probe().health != AdapterHealth::online) return std::nullopt;
    // The listing is taken before the events are read, so a log growing in between can yield
    // events beyond the returned count.
    const auto listed = listSessions(lookupLimit);
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [&](const SessionSummary& summary) { return summary.sessionId == sessionId; });
    if (entry == listed.end()) return std::nullopt;
    return ListedSessionEvents{readEvents(sessionId, sinceSeq, limit), entry->eventCount};
}

} // namespace veq
