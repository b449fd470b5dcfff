#pragma once

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/platform/Clock.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veq {

class MainLoop;

// Probes the agent adapters for the service. Each probe runs on a thread of its own and a pass
// waits for them at most `deadline`, so a huge or broken agent archive can neither keep the service
// from starting nor freeze the main loop. A probe that misses the deadline is logged; its result
// lands later through the main loop, unless a newer pass has begun meanwhile. An adapter whose
// previous probe still runs is not probed again, so a probe that never returns costs one thread.
// Every method runs on the main loop's thread.
class AdapterProber final {
public:
    // How long one pass waits for its probes.
    static constexpr std::chrono::milliseconds kProbeDeadline{10000};

    using Results = std::map<std::string, ProbeResult>;

    // `deadline` runs on `clock`.
    AdapterProber(MainLoop& loop, std::chrono::milliseconds deadline, platform::Clock clock = {});
    // Results that arrive afterwards are dropped.
    ~AdapterProber();
    AdapterProber(const AdapterProber&) = delete;
    AdapterProber& operator=(const AdapterProber&) = delete;

    // Probes every adapter, logs one line per adapter in list order, then replaces the results.
    void runPass(const std::vector<std::shared_ptr<AgentAdapter>>& adapters);
    // The latest pass's results by adapter id; adapters whose probe is still out have none.
    const Results& lastProbe() const;

    // "probe <id>: <health> caps=["a", "b"] <detail>".
    static std::string probeLine(const std::string& id, const ProbeResult& result);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace veq
