/*
 * Runs a round of adapter probes on detached threads and gathers what comes back before one shared
 * deadline. runPass starts the threads, waits on the condition variable until every started job
 * has a result or time is up, then replaces the stored results. A job left behind is marked
 * abandoned under the mutex, which tells its thread to post the result to the main loop, where
 * deliverLate stores it. The threads hold the State by shared_ptr, so it can outlive the prober
 * while a probe is still out.
 */
#include "VEQTandrel/app/AdapterProber.h"

#include "VEQTandrel/app/MainLoop.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/ThreadAffinity.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace veq {

namespace {

// One adapter's probe in one pass. `result` and `abandoned` are guarded by the state's mutex.
struct Job {
    std::string id;
    std::uint64_t pass = 0;
    std::shared_ptr<AgentAdapter> adapter;
    enum class Start { started, stillRunning, noThread } start = Start::started;
    std::optional<ProbeResult> result;
    bool abandoned = false; // the pass stopped waiting: the result goes through the loop
};

// Whole seconds print as seconds and anything else as milliseconds: 10000 gives "10 秒", 1500 gives
// "1500 毫秒".
std::string duration(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " 秒";
    return std::to_string(time.count()) + " 毫秒";
}

} // namespace

struct AdapterProber::State {
    State(MainLoop& mainLoop, std::chrono::milliseconds passDeadline, platform::Clock passClock)
        : loop(mainLoop), deadline(passDeadline), clock(std::move(passClock)) {}

    MainLoop& loop;
    const std::chrono::milliseconds deadline;
    const platform::Clock clock;
    const platform::ThreadAffinity loopThread; // the prober is made on the main loop's thread
    // Main loop only: the results, and the pass each came from.
    Results lastProbe;
    // deliverLate compares against this, and an id without an entry accepts any late result. If
    // pass 3 abandons a probe and pass 4 skips it as still running, pass 4 leaves no entry, so the
    // answer from pass 3 is still stored.
    std::map<std::string, std::uint64_t, std::less<>> passOf;
    std::uint64_t passes = 0;

    std::mutex mutex; // guards the three fields below and every Job's result and abandoned flag
    std::condition_variable probeFinished;
    bool closed = false;
    std::set<std::string, std::less<>> running; // ids whose probe has not returned

    static void probe(const std::shared_ptr<State>& state, const std::shared_ptr<Job>& job);
    void deliverLate(const std::string& id, std::uint64_t pass, ProbeResult result);
};

void AdapterProber::State::probe(const std::shared_ptr<State>& state, const std::shared_ptr<Job>& job) {
    // Runs with no lock held, so a slow probe blocks neither the others nor the waiting pass.
    auto result = job->adapter->probe();
    std::lock_guard lock(state->mutex);
    // Erased under the same lock that hands over the result, so a pass that has seen the result
    // finds the id free next time.
    state->running.erase(job->id);
    if (!job->abandoned) {
        job->result = std::move(result);
        state->probeFinished.notify_all();
        return;
    }
    // The prober is destroyed before the loop it posts to, and never while this lock is held.
    if (state->closed) return;
    // The task holds only a weak_ptr, so one left in the queue does not keep the State alive. If a
    // probe thread still does, deliverLate sees closed and drops the result.
    state->loop.post(
        [weak = std::weak_ptr<State>(state), id = job->id, pass = job->pass, result = std::move(result)]() mutable {
            if (auto alive = weak.lock()) alive->deliverLate(id, pass, std::move(result));
        });
}

void AdapterProber::State::deliverLate(const std::string& id, std::uint64_t pass, ProbeResult result) {
    VEQ_ASSERT_THREAD(loopThread.onOwnerThread(), "AdapterProber: main loop only");
    {
        std::lock_guard lock(mutex);
        if (closed) return;
    }
    // A pass that began since may already have a newer answer for this adapter.
    if (auto known = passOf.find(id); known != passOf.end() && known->second >= pass) return;
    VEQDebug::log(probeLine(id, result));
    lastProbe.insert_or_assign(id, std::move(result));
    passOf.insert_or_assign(id, pass);
}

AdapterProber::AdapterProber(MainLoop& loop, std::chrono::milliseconds deadline, platform::Clock clock)
    : state_(std::make_shared<State>(loop, deadline, std::move(clock))) {}

// Does not wait for running probes. Taking the lock lets a thread that is just posting finish; any
// later one finds closed set and leaves the loop alone.
AdapterProber::~AdapterProber() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
}

void AdapterProber::runPass(const std::vector<std::shared_ptr<AgentAdapter>>& adapters) {
    VEQ_ASSERT_THREAD(state_->loopThread.onOwnerThread(), "AdapterProber: main loop only");
    // Fixed once before the first thread starts, so the waiting time does not grow with the number
    // of adapters.
    const auto giveUp = state_->clock.steadyNow() + state_->deadline;
    const auto pass = ++state_->passes;
    std::vector<std::shared_ptr<Job>> jobs;
    for (const auto& adapter : adapters) {
        auto job = std::make_shared<Job>();
        job->id = adapter->id();
        job->pass = pass;
        job->adapter = adapter;
        // Added before the checks below, so a skipped adapter still gets its log line in list
        // order.
        jobs.push_back(job);
        {
            std::lock_guard lock(state_->mutex);
            // The id goes in before its thread exists; otherwise a quick probe could erase it
            // first and the late insert would block that adapter in later passes. The insert also
            // fails for a duplicate id in the list whose first probe is still running.
            if (!state_->running.insert(job->id).second) {
                job->start = Job::Start::stillRunning;
                continue;
            }
        }
        try {
            std::thread([state = state_, job] { State::probe(state, job); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(state_->mutex);
            // No thread will erase this id, so it is taken back here; left in, it would make later
            // passes skip the adapter.
            state_->running.erase(job->id);
            job->start = Job::Start::noThread;
        }
    }

    Results results;
    std::map<std::string, std::uint64_t, std::less<>> passOf;
    std::vector<std::string> lines;
    {
        std::unique_lock lock(state_->mutex);
        // Reads the jobs' results, so it needs the mutex held. Jobs that never started do not
        // count: if none did, there is nothing to wait for.
        const auto settled = [&] {
            for (const auto& job : jobs)
                if (job->start == Job::Start::started && !job->result) return false;
            return true;
        };
        state_->clock.waitUntil(state_->probeFinished, lock, giveUp, settled);
        for (const auto& job : jobs) {
            if (job->result) {
                lines.push_back(probeLine(job->id, *job->result));
                results.insert_or_assign(job->id, *job->result);
                passOf.insert_or_assign(job->id, pass);
                continue;
            }
            switch (job->start) {
            case Job::Start::started:
                // Set under the lock hold that found no result, so the thread either stored its
                // result before this or sees the flag and posts. No result falls between the two.
                job->abandoned = true;
                lines.push_back("probe " + job->id + ": " + duration(state_->deadline) + "内未完成，结果到达后再记录");
                break;
            case Job::Start::stillRunning:
                lines.push_back("probe " + job->id + ": 上一次探测仍未结束，本轮跳过");
                break;
            case Job::Start::noThread: lines.push_back("probe " + job->id + ": 无法启动探测线程，本轮跳过"); break;
            }
        }
    }
    // Logged after the lock is released, so finishing probes do not wait for the log.
    for (const auto& line : lines)
        VEQDebug::log(line);
    // Replaced whole, not merged: an adapter that answered in the previous pass but missed this
    // one has no entry until its late result lands.
    state_->lastProbe = std::move(results);
    state_->passOf = std::move(passOf);
}

const AdapterProber::Results& AdapterProber::lastProbe() const {
    VEQ_ASSERT_THREAD(state_->loopThread.onOwnerThread(), "AdapterProber: main loop only");
    return state_->lastProbe;
}

std::string AdapterProber::probeLine(const std::string& id, const ProbeResult& result) {
    std::string caps = "[";
    for (std::size_t i = 0; i < result.capabilities.size(); ++i) {
        if (i) caps += ", ";
        caps += "\"" + result.capabilities[i] + "\"";
    }
    caps += "]";
    return "probe " + id + ": " + std::string(toString(result.health)) + " caps=" + caps + " " + result.detail;
}

} // namespace veq
