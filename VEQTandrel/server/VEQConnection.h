#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQError.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/ThreadAffinity.h"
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
// and the state queries runs on the server's io thread, the thread that makes the connection.
class VEQConnection final : public VEQTransportSink, public std::enable_shared_from_this<VEQConnection> {
public:
    using Transport = VEQTransportKind;
    using Clock = SteadyClock;
    // Called on the io thread for requests answered at once, on a worker thread for the others.
    using MessageHandler = std::function<VEQResponse(const VEQRequest&, VEQConnection&)>;
    // Runs `work` away from the io thread, then `done` with the reply text it made back on the io thread.
    using OffLoopRunner = std::function<void(std::function<std::string()> work, std::function<void(std::string)> done)>;

    // Where a connection is. A request in progress away from the io thread (a pair request, or a
    // sealed request that reads files) pauses the reading of frames, and before auth the handshake
    // deadline, in either handshake phase: one request at a time, answered in the order sent.
    enum class State {
        created,
        handshaking,
        handshakingBusy,
        established,
        establishedBusy,
        closed,
    };
    enum class Event { started, requestStarted, requestAnswered, authenticated, closed };
    // The one transition function: the state `event` leads to from `from`, absent when the event
    // cannot happen there (a second close, an auth while a request is out, ...).
    static std::optional<State> next(State from, Event event);

    // Unterminated bytes a connection keeps; more than this closes it. Equal to the largest
    // WebSocket message, so a line that a WebSocket phone could send always fits.
    static constexpr std::size_t kMaxBufferedBytes = 2097152;
    // Time allowed from accept to a completed auth, not counting a pair request's wait for the user.
    static constexpr std::chrono::seconds kHandshakeTimeout{30};
    // Hellos one connection may send. Each costs a signature on the io thread; a phone needs one, and
    // may repeat it, but a peer past this is closed as a failed handshake.
    static constexpr int kMaxHellos = 4;
    // Answers that may wait unsent for a peer that has not authenticated and does not read: a few
    // handshake replies need far less.
    static constexpr std::size_t kMaxUnsentBytesBeforeAuth = 64 * 1024;

    // Who a connection tells and asks; fixed when it is made.
    struct Hooks {
        // Told once, on the thread that closed the connection.
        std::function<void(VEQConnection&)> onClose;
        // Told once, on the io thread, when the auth step succeeds.
        std::function<void(VEQConnection&)> onAuthenticated;
        std::weak_ptr<MessageRouter> pairRouter;
        // Runs pair requests, which may wait minutes for the user; without one they run inline.
        OffLoopRunner pairRunner;
        // Runs sealed requests other than ping, which may read files for seconds; without one they run inline.
        OffLoopRunner requestRunner;
        std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
        // Steady time; the system's when unset.
        std::function<Clock::time_point()> clock;
    };

    static veq::Result<std::shared_ptr<VEQConnection>> make(std::shared_ptr<VEQTransport> transport,
                                                            VEQHandshake::Lookup pairedLookup,
                                                            MessageHandler messageHandler, VEQKeyStore& keyStore,
                                                            Hooks hooks);
    static veq::Result<std::shared_ptr<VEQConnection>> make(std::shared_ptr<VEQTransport> transport,
                                                            VEQHandshake::Lookup pairedLookup,
                                                            MessageHandler messageHandler, VEQKeyStore& keyStore);

    // Starts the transport and the handshake deadline.
    void start();
    // Closes once, from any thread: the transport is closed for `reason` and onClose told, on this thread.
    void close(VEQCloseReason reason);

    State state() const { return state_.load(); }
    bool isClosed() const { return state() == State::closed; }
    bool isAuthenticated() const;
    // True while a request of this connection runs away from the io thread.
    bool isBusy() const;
    Transport transport() const { return transport_->kind(); }
    // True when the handshake has not completed by its deadline (time spent waiting for the user's
    // pair decision does not count). Io thread only.
    bool handshakeTimedOut(Clock::time_point now) const;
    Clock::time_point handshakeDeadline() const { return handshakeDeadline_; }

    // VEQTransportSink
    void transportReady() override;
    void receiveBytes(veq::ByteView bytes) override;
    void receiveMessage(veq::ByteView message) override;
    void transportClosed(VEQCloseReason reason) override;

    // Sends an error response (dropped until the session cipher exists).
    void sendError(std::int64_t id, const VEQError& error);
    void sendResponse(const VEQResponse& response);
    // The JSON text that answers with `response`: a FRAME_TOO_LARGE error in its place when the
    // sealed frame would exceed the protocol's limit. Any thread.
    static std::string replyText(const VEQResponse& response);

private:
    VEQConnection(std::shared_ptr<VEQTransport> transport, MessageHandler messageHandler,
                  std::unique_ptr<VEQHandshake> handshake, Hooks hooks);

    // Applies `event`; false (and nothing changes) when it cannot happen in the current state.
    bool transition(Event event);
    Clock::time_point now() const;
    void armHandshakeDeadline();
    void handshakeDeadlinePassed();
    // True in the states where received lines are cut into frames and handled.
    bool readsFrames() const;
    void drainBuffer();
    void handleLine(std::string_view line);
    void handleDeferredFrames();
    void handleFrame(const VEQFrame& frame);
    void handleHandshakeFrame(const VEQFrame& frame);
    void handleBinaryFrame(const VEQFrame& frame);
    void handlePairRequestFrame(const boost::json::object& object);
    void handshakeStepFailed(const VEQError& error);
    // Answers `request` away from the io thread through `runner` (inline without one); the reply is
    // sealed once it is back, and dropped when the connection has closed meanwhile.
    void answerOffLoop(const OffLoopRunner& runner, VEQRequest request);
    void runOffLoop(const OffLoopRunner& runner, std::function<std::string()> work,
                    std::function<void(std::string)> done);
    void resumeReading();
    // Seals the JSON text into a type-3 frame and queues it; dropped until the session cipher exists.
    void sendSealed(std::string_view json);
    veq::Result<void> sendHandshake(const boost::json::object& object);
    veq::Result<void> sendHandshakeText(std::string_view json);
    veq::Result<void> sendFrame(const VEQFrame& frame);

    std::shared_ptr<VEQTransport> transport_;
    MessageHandler messageHandler_;
    std::unique_ptr<VEQHandshake> handshake_;
    const Hooks hooks_;
    const platform::ThreadAffinity ioThread_; // made on the io thread
    std::atomic<State> state_{State::created};
    LineBuffer buffer_;
    // Frames of a line that arrived behind a request in progress, handled once its answer has gone out.
    std::deque<VEQFrame> deferredFrames_;
    // True while a request's work runs inline, so its answer does not resume reading from inside the
    // line that asked it.
    bool insideRunOffLoop_ = false;
    int hellos_ = 0;
    Clock::time_point busySince_{};
    Clock::time_point handshakeDeadline_{};
};

} // namespace veq
