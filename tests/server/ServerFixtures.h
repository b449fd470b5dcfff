#pragma once

// Fakes shared by the server tests: a transport without sockets, adapters with fixed content and
// a paired-phone table.

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/server/VEQTransport.h"

#include "support/TestPhone.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veq {

namespace veqtest {

// One line's Base64 text (without its line feed) holding `count` copies of the phone's hello frame,
// the last `cutLast` bytes left off.
inline std::string concatenatedFrames(PhoneHandshake& phone, int count, std::size_t cutLast = 0) {
    auto hello = phone.helloLine();
    hello.pop_back();
    const auto one = Base64::decode(hello).value();
    veq::Bytes all;
    for (int i = 0; i < count; ++i)
        all.insert(all.end(), one.begin(), one.end());
    all.resize(all.size() - cutLast);
    return Base64::encode(all);
}

// Records what the connection sends and whether it closed; the test feeds bytes in by hand.
class FakeTransport final : public VEQTransport {
public:
    explicit FakeTransport(VEQTransportKind kind = VEQTransportKind::tcp) : kind_(kind) {}

    VEQTransportKind kind() const override { return kind_; }
    void start(std::weak_ptr<VEQTransportSink> sink) override {
        sink_ = std::move(sink);
        if (auto s = sink_.lock()) s->transportReady();
    }
    void sendLine(std::string line) override { sent.push_back(std::move(line)); }
    void wakeAfter(SteadyClock::duration delay, std::function<void()> then) override {
        wakeDelay = delay;
        wake = std::move(then);
    }
    void setSendQueueLimit(std::size_t bytes) override { sendQueueLimit = bytes; }
    void setMessageLimit(std::size_t bytes) override { messageLimit = bytes; }
    void setWrittenLineSink(std::function<void(std::string)>) override {}
    void pauseReading() override { readingPaused = true; }
    void resumeReading() override { readingPaused = false; }
    void close(VEQCloseReason reason) override {
        ++closeCalls;
        closeReasons.push_back(reason);
    }
    std::string peerDescription() const override { return "fake"; }

    // Every frame sent so far, in order (each line must hold exactly one frame).
    std::vector<VEQFrame> sentFrames() const {
        std::vector<VEQFrame> frames;
        for (const auto& line : sent) {
            auto decoded = VEQFrameCodec::decodeBase64(line.substr(0, line.size() - 1));
            frames.insert(frames.end(), decoded.begin(), decoded.end());
        }
        return frames;
    }

    std::vector<std::string> sent;
    int closeCalls = 0;
    std::vector<VEQCloseReason> closeReasons;
    std::size_t sendQueueLimit = 0;
    std::size_t messageLimit = 0;
    bool readingPaused = false;
    // The last wake-up asked for; the test calls `wake` to let that time pass.
    std::optional<SteadyClock::duration> wakeDelay;
    std::function<void()> wake;

private:
    VEQTransportKind kind_;
    std::weak_ptr<VEQTransportSink> sink_;
};

// An adapter with fixed health, sessions and events; counts its calls. Its content is set before
// the server runs and only read then.
class FakeAdapter final : public AgentAdapter {
public:
    FakeAdapter(std::string id, AdapterHealth health) : id_(std::move(id)), health_(health) {}

    std::string id() const override { return id_; }
    std::string displayName() const override { return "Fake " + id_; }
    std::string sourceDescription() const override { return "测试数据"; }
    ProbeResult probe() override {
        ++probes;
        if (throwOnProbe) throw std::runtime_error("probe exploded");
        if (health_ == AdapterHealth::online) return {health_, {"read", "artifact"}, "ok"};
        return {health_, {}, "没有会话"};
    }
    std::vector<SessionSummary> listSessions(std::int64_t limit) override {
        ++lists;
        lastListLimit = limit;
        if (whileListing) whileListing();
        if (listingWaitsForCancel) {
            // As a long reading would, it goes on until its request is given up (or a minute passes).
            ++listingsWaiting;
            if (cancelSignal()->waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)))
                ++listingsCancelled;
        }
        auto out = sessions;
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
        if (static_cast<std::int64_t>(out.size()) > std::max<std::int64_t>(1, limit))
            out.resize(static_cast<std::size_t>(std::max<std::int64_t>(1, limit)));
        return out;
    }
    std::vector<SessionEvent> readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                         std::int64_t limit) override {
        ++reads;
        lastSince = sinceSeq;
        lastReadLimit = limit;
        std::vector<SessionEvent> out;
        for (const auto& event : events)
            if (event.sessionId == sessionId && event.seq > sinceSeq &&
                static_cast<std::int64_t>(out.size()) < std::max<std::int64_t>(1, limit))
                out.push_back(event);
        return out;
    }

    SessionSummary& addSession(std::string sessionId, std::int64_t updatedAt, std::int64_t eventCount) {
        sessions.push_back({std::move(sessionId), id_, "标题", updatedAt, eventCount, "ws"});
        return sessions.back();
    }

    std::vector<SessionSummary> sessions;
    std::vector<SessionEvent> events;
    bool throwOnProbe = false;
    // Runs inside every listing, on the thread that lists (a worker of the server's).
    std::function<void()> whileListing;
    // While set, each listing waits for its cancellation; counted as they begin and as they are cancelled.
    std::atomic<bool> listingWaitsForCancel = false;
    std::atomic<int> listingsWaiting = 0;
    std::atomic<int> listingsCancelled = 0;
    // Counted from whichever threads call.
    std::atomic<int> probes = 0;
    std::atomic<int> lists = 0;
    std::atomic<int> reads = 0;
    std::atomic<std::int64_t> lastListLimit = 0;
    std::atomic<std::int64_t> lastSince = -1;
    std::atomic<std::int64_t> lastReadLimit = 0;

private:
    std::string id_;
    AdapterHealth health_;
};

// The paired phones' signing keys by device id, readable from the server's thread.
class PairedPhones {
public:
    void add(const std::string& deviceId, veq::Bytes key) {
        std::lock_guard lock(mutex_);
        keys_[deviceId] = std::move(key);
    }
    std::optional<veq::Bytes> lookup(const std::string& deviceId) const {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(deviceId);
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, veq::Bytes> keys_;
};

} // namespace veqtest

} // namespace veq
