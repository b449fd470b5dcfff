#pragma once

// What the service tests share: a scripted adapter, an advertisement that stays off the network
// and the phone's side of pairing.

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/discovery/BonjourPublisher.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/pairing/PairingCode.h"

#include "support/TestPhone.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veq {

namespace veqtest {

// An adapter whose probe answers what the test sets, and can be held until the test releases it.
class ScriptedAdapter final : public AgentAdapter {
public:
    ScriptedAdapter(std::string id, ProbeResult result) : id_(std::move(id)), result_(std::move(result)) {}

    std::string id() const override { return id_; }
    std::string displayName() const override { return "Agent " + id_; }
    std::string sourceDescription() const override { return "测试数据"; }

    ProbeResult probe() override {
        countWhenThisThreadEnds();
        std::unique_lock lock(mutex_);
        ++probes_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        return result_;
    }
    std::vector<SessionSummary> listSessions(std::int64_t) override {
        if (listingWaitsForCancel) {
            listingEntered.set_value();
            // As a long reading would, it goes on until the service cancels it (or a minute passes).
            const auto cancel = cancelSignal();
            listingCancelled = cancel && cancel->waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1));
        }
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::vector<SessionEvent> readEvents(const std::string&, std::int64_t, std::int64_t) override { return {}; }

    void setResult(ProbeResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    void addSession(SessionSummary session) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(session));
    }
    // Probes from now on wait for release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    int probes() const {
        std::lock_guard lock(mutex_);
        return probes_;
    }
    // How many of the threads that probed this adapter have ended. A prober's thread ends after it
    // has handed the answer over, so this tells when a pass has surely got it.
    int probingThreadsEnded() const {
        std::lock_guard lock(threadsEnded_->mutex);
        return threadsEnded_->count;
    }

    // Holds a cancellation that has not fired.
    bool cancellable() const {
        const auto cancel = cancelSignal();
        return cancel && !cancel->fired();
    }

    // Set before the listing is asked for: the next listing reports that it began, then waits for
    // the adapter's cancellation and records whether it came.
    std::atomic<bool> listingWaitsForCancel{false};
    std::promise<void> listingEntered;
    std::atomic<bool> listingCancelled{false};

private:
    struct Count {
        std::mutex mutex;
        int count = 0;
    };
    void countWhenThisThreadEnds() {
        struct AtThreadEnd {
            std::vector<std::shared_ptr<Count>> counts;
            ~AtThreadEnd() {
                for (const auto& ended : counts) {
                    std::lock_guard lock(ended->mutex);
                    ++ended->count;
                }
            }
        };
        thread_local AtThreadEnd atThreadEnd;
        atThreadEnd.counts.push_back(threadsEnded_);
    }

    const std::string id_;
    const std::shared_ptr<Count> threadsEnded_ = std::make_shared<Count>();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ProbeResult result_;
    std::vector<SessionSummary> sessions_;
    bool held_ = false;
    int probes_ = 0;
};

// Publishes nothing: for a service whose advertisement no test looks at.
class SilentPublisher final : public BonjourPublisher {
public:
    void start() override {}
    void stop() override {}
    bool isPublished() const override { return false; }

    static TandrelAppOptions::PublisherFactory factory() {
        return [](const std::string&, const std::string&, std::int32_t, std::int32_t, const std::string&) {
            return std::make_unique<SilentPublisher>();
        };
    }
};

// The pair_request handshake line a phone sends for the pairing string's nonce, signed with its key.
inline std::string pairRequestLine(TestPhone& phone, const PairingCode& code, const std::string& name) {
    const auto nonce = Base64::encode(code.nonce);
    const auto signature =
        phone.handshakeState().signingKey().signDer(PairRequestHandler::authDigest(nonce, phone.deviceId()));
    return handshakeLine({{"step", "pair_request"},
                          {"id", 1},
                          {"params",
                           {{"n", nonce},
                            {"device_id", phone.deviceId()},
                            {"sign_pub", Base64::encode(phone.signingPublicKey())},
                            {"sig", Base64::encode(signature)},
                            {"name", name},
                            {"model", "Pixel 8"}}}});
}

// The connected phone asks to pair with the string's nonce, from a thread of its own, so that the
// caller can answer the question meanwhile; gives the reply (absent when the connection ends first).
inline std::future<std::optional<boost::json::object>> askToPair(TestPhone& phone, const PairingCode& code,
                                                                 std::string name) {
    return std::async(std::launch::async, [&phone, code, name = std::move(name)] {
        phone.channel().send(pairRequestLine(phone, code, name));
        return phone.readHandshake();
    });
}

} // namespace veqtest

} // namespace veq
