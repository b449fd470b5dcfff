#pragma once

#include "VEQTandrel/adapters/CancelSlot.h"
#include "VEQTandrel/core/AdapterDescriptor.h"
#include "VEQTandrel/core/SessionEvent.h"
#include "VEQTandrel/core/SessionSummary.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// An adapter's health as the wire, the status lines and the log show it.
enum class AdapterHealth { online, offline, needsLogin, error };

std::string_view toString(AdapterHealth health);
// Exactly the four words, case-sensitive; anything else has no value.
std::optional<AdapterHealth> adapterHealthFromString(std::string_view text);

class AgentAdapter;

// What a probe found: health, what the phone may do, and a sentence for people.
struct ProbeResult {
    AdapterHealth health = AdapterHealth::offline;
    std::vector<std::string> capabilities;
    std::string detail;

    AdapterDescriptor toDescriptor(const AgentAdapter& adapter) const;
};

// What a phone reading a session needs of the adapter that lists it.
struct ListedSessionEvents {
    std::vector<SessionEvent> events;
    // The event count of the session's entry in the adapter's list.
    std::int64_t eventCount = 0;
};

// One coding agent's session source. Implementations only read the agent's files, never throw,
// and may be called from several threads at once (the server's request workers, the main thread's
// probes).
class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;

    // Once `signal` fires, the calls running and every later call give up at their next bounded
    // step (a log is read in pieces; a decompressor child is killed) and answer as if the source
    // could not be read; nothing they leave unfinished is remembered. For a service that stops: it
    // hands its stop signal here as it starts. Replaces the signal given before (null: none).
    // Safe from any thread.
    void setCancelSignal(std::shared_ptr<const platform::CancelSignal> signal) { cancel_.set(std::move(signal)); }

    // While one lives, the calls its thread makes to any adapter obey its signal in place of the
    // adapter's own: a phone's request, given up when the phone's connection closes (which the
    // service's stop does to every connection as well). Scopes nest.
    class RequestCancellation {
    public:
        explicit RequestCancellation(std::shared_ptr<const platform::CancelSignal> signal);
        ~RequestCancellation();
        RequestCancellation(const RequestCancellation&) = delete;
        RequestCancellation& operator=(const RequestCancellation&) = delete;

    private:
        std::shared_ptr<const platform::CancelSignal> outer_;
    };

    virtual std::string id() const = 0;
    virtual std::string displayName() const = 0;
    virtual std::string sourceDescription() const = 0;

    virtual ProbeResult probe() = 0;
    // At most max(1, limit) summaries, newest first.
    virtual std::vector<SessionSummary> listSessions(std::int64_t limit) = 0;
    // The events of the session whose id equals sessionId exactly, in log order, at most max(1, limit).
    virtual std::vector<SessionEvent> readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                                 std::int64_t limit) = 0;

    // What probe() and then, when online, listSessions(limit) give, in one look at the source:
    // absent when the adapter is not online. The default makes the two calls.
    virtual std::optional<std::vector<SessionSummary>> listOnlineSessions(std::int64_t limit);
    // When the adapter is online and lists the session among its `lookupLimit` newest: its events
    // as readEvents gives them and the count its first entry in that list carries; absent
    // otherwise. The default makes the calls probe(), listSessions(lookupLimit) and readEvents().
    virtual std::optional<ListedSessionEvents> readListedSession(const std::string& sessionId, std::int64_t sinceSeq,
                                                                 std::int64_t limit, std::int64_t lookupLimit);

protected:
    // The signal a call obeys, taken as it begins: its thread's request's, else the adapter's; never null.
    std::shared_ptr<const platform::CancelSignal> cancelSignal() const;

private:
    CancelSlot cancel_;
};

} // namespace veq
