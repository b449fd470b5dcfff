#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQError.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/server/LineBuffer.h"
#include "VEQTandrel/server/VEQTransport.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veq {

class MessageRouter;
class VEQKeyStore;

// One phone connection: cuts the received bytes into Base64 lines, decodes them into frames, runs
// the handshake steps on plaintext frames and answers sealed requests. Everything except close()
// runs on the server's io thread.
class VEQConnection final : public VEQTransportSink, public std::enable_shared_from_this<VEQConnection> {
public:
    using Transport = VEQTransportKind;
    using Clock = SteadyClock;
    using MessageHandler = std::function<VEQResponse(const VEQRequest&, VEQConnection&)>;
    // Runs `work` away from the io thread, then `done` with its result back on the io thread.
    using OffLoopRunner = std::function<void(std::function<VEQResponse()> work, std::function<void(VEQResponse)> done)>;

    // Unterminated bytes a connection keeps; more than this closes it. Equal to the largest
    // WebSocket message, so a line that a WebSocket phone could send always fits.
    static constexpr std::size_t kMaxBufferedBytes = 2097152;
    // Time allowed from accept to a completed auth, not counting a pair request's wait for the user.
    static constexpr std::chrono::seconds kHandshakeTimeout{30};

    static veq::Result<std::shared_ptr<VEQConnection>> make(std::shared_ptr<VEQTransport> transport,
                                                            VEQHandshake::Lookup pairedLookup,
                                                            MessageHandler messageHandler, VEQKeyStore& keyStore);

    // Set before start(), read-only afterwards.
    std::function<void(VEQConnection&)> onClose;
    // Told once, on the io thread, when the auth step succeeds.
    std::function<void(VEQConnection&)> onAuthenticated;
    std::weak_ptr<MessageRouter> pairRouter;
    // Without one, pair requests run inline.
    OffLoopRunner offLoopRunner;
    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };

    // Starts the transport and the handshake deadline.
    void start();
    // Closes once, from any thread: the transport is closed and onClose told, on this thread.
    void close();

    bool isClosed() const { return closed_.load(); }
    // Io thread only.
    bool isAuthenticated() const { return handshake_->cipher() != nullptr; }
    bool isPairPending() const { return pairPending_; }
    Transport transport() const { return transport_->kind(); }
    // True when the handshake has not completed by its deadline (time spent waiting for the user's
    // pair decision does not count). Io thread only.
    bool handshakeTimedOut(Clock::time_point now) const;
    Clock::time_point handshakeDeadline() const { return handshakeDeadline_; }

    // VEQTransportSink
    void transportReady() override;
    void receiveBytes(veq::ByteView bytes) override;
    void receiveMessage(veq::ByteView message) override;
    void transportClosed() override;

    // Sends an error response (dropped until the session cipher exists).
    void sendError(std::int64_t id, const VEQError& error);
    void sendResponse(const VEQResponse& response);

private:
    VEQConnection(std::shared_ptr<VEQTransport> transport, MessageHandler messageHandler,
                  std::unique_ptr<VEQHandshake> handshake);

    void drainBuffer();
    void handleLine(std::string_view line);
    void handleDeferredFrames();
    void handleFrame(const VEQFrame& frame);
    void handleHandshakeFrame(const VEQFrame& frame);
    void handleBinaryFrame(const VEQFrame& frame);
    void handlePairRequestFrame(const boost::json::object& object);
    void handshakeStepFailed(const VEQError& error);
    void runOffLoop(std::function<VEQResponse()> work, std::function<void(VEQResponse)> done);
    void resumeAfterPair();
    veq::Result<void> sendHandshake(const boost::json::object& object);
    veq::Result<void> sendFrame(const VEQFrame& frame);

    std::shared_ptr<VEQTransport> transport_;
    MessageHandler messageHandler_;
    std::unique_ptr<VEQHandshake> handshake_;
    LineBuffer buffer_;
    // Frames of a line that arrived behind a pair request, handled once its answer has gone out.
    std::deque<VEQFrame> deferredFrames_;
    bool pairPending_ = false;
    bool insideRunOffLoop_ = false;
    Clock::time_point pairStartedAt_{};
    Clock::time_point handshakeDeadline_{};
    std::atomic<bool> closed_{false};
};

} // namespace veq
