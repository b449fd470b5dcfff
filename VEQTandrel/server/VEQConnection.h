#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQError.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"
#include "VEQTandrel/platform/CancelSignal.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/ThreadAffinity.h"
#include "VEQTandrel/server/LineBuffer.h"
#include "VEQTandrel/server/LinePool.h"
#include "VEQTandrel/server/PeerRefusalLog.h"
#include "VEQTandrel/server/VEQTransport.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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
    // Called on the io thread for requests answered at once, on a worker thread for the others.
    using MessageHandler = std::function<VEQResponse(const VEQRequest&, VEQConnection&)>;
    // Runs `work` away from the io thread, then `done` with the line it made back on the io thread.
    using OffLoopRunner = std::function<void(std::function<std::string()> work, std::function<void(std::string)> done)>;

    // Where a connection is. A request in progress away from the io thread (a pair request, or a
    // sealed request that reads files) pauses the reading of frames, and before auth the handshake
    // deadline, in either handshake phase: one request at a time, answered in the order sent. A pair
    // request whose question is on screen is awaiting the user; only then is a connection that has
    // not authenticated kept when the server needs room.
    enum class State {
        created,
        handshaking,
        handshakingBusy,
        handshakingAwaitingUser,
        established,
        establishedBusy,
        establishedAwaitingUser,
        closed,
    };
    // `displaced`: closed to make room, which only a connection that has not authenticated and whose
    // pair request is not on screen may be; decided in the same step as the state it depends on.
    enum class Event { started, requestStarted, userAsked, requestAnswered, authenticated, displaced, closed };
    // The one transition function: the state `event` leads to from `from`, absent when the event
    // cannot happen there (a second close, an auth while a request is out, ...).
    static std::optional<State> next(State from, Event event);

    // Bytes an authenticated connection holds unhandled: received and not yet cut into lines, and
    // decoded from a line and not yet handled. Equal to the largest WebSocket message, so a line that
    // a WebSocket phone could send always fits. An unterminated line beyond it closes the connection;
    // while a request is in progress, reading pauses there instead and the rest waits in the kernel.
    static constexpr std::size_t kMaxBufferedBytes = 2097152;
    // The same before auth, when only handshake steps may come (each well under a kilobyte), and
    // also the largest WebSocket message then: hundreds of peers that never authenticate hold little.
    static constexpr std::size_t kMaxBufferedBytesBeforeAuth = 65536;
    // Time allowed from accept to a completed auth, not counting a pair request's wait for the user.
    static constexpr std::chrono::seconds kHandshakeTimeout{30};
    // Hellos one connection may send. Each costs a signature on the io thread; a phone needs one, and
    // may repeat it, but a peer past this is closed as a failed handshake.
    static constexpr int kMaxHellos = 4;
    // Frames one connection may send before it authenticates. A phone needs two or three (hello,
    // perhaps a pair request, auth) and may repeat some; each costs work (a pair request a signature
    // check) for a peer nobody has vouched for yet, so a peer past this is closed as a failed handshake.
    static constexpr int kMaxFramesBeforeAuth = 16;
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
        // Where written lines go to be reused by later replies; without one each reply allocates its line.
        std::shared_ptr<LinePool> linePool;
        // Throttles the lines about a peer failing before auth; without one they are logged as they come.
        std::shared_ptr<PeerRefusalLog> refusals;
        std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
        // What the handshake deadline and the throttled lines are timed by.
        platform::Clock clock;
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
    // Called by the pair request's worker just before its question is shown to the user: false, and
    // nothing is to be shown, when the connection has closed meanwhile. Any thread.
    bool askingUser();
    // Claims the connection to make room for a newcomer: false when it has authenticated or its pair
    // request is on screen. Once claimed it is closed (the question can no longer be shown); the
    // caller then ends it with closeDisplaced(). Any thread.
    bool displace();
    void closeDisplaced(VEQCloseReason reason);
    Transport transport() const { return transport_->kind(); }
    // True when the handshake has not completed by its deadline (time spent waiting for the user's
    // pair decision does not count). Io thread only.
    bool handshakeTimedOut(SteadyClock::time_point now) const;
    SteadyClock::time_point handshakeDeadline() const { return handshakeDeadline_; }

    // VEQTransportSink
    void transportReady() override;
    void receiveBytes(veq::ByteView bytes) override;
    void receiveMessage(veq::ByteView message) override;
    void transportClosed(VEQCloseReason reason) override;

    // Sends an error response (dropped until the session cipher exists).
    void sendError(std::int64_t id, const VEQError& error);
    void sendResponse(const VEQResponse& response);

private:
    VEQConnection(std::shared_ptr<VEQTransport> transport, MessageHandler messageHandler,
                  std::unique_ptr<VEQHandshake> handshake, Hooks hooks);

    // Applies `event`; false (and nothing changes) when it cannot happen in the current state.
    bool transition(Event event);
    SteadyClock::time_point now() const { return hooks_.clock.steadyNow(); }
    void armHandshakeDeadline();
    void handshakeDeadlinePassed();
    // True in the states where received lines are cut into frames and handled.
    bool readsFrames() const;
    // What is held unhandled, and how much may be.
    std::size_t heldBytes() const;
    std::size_t heldBytesCap() const;
    // Handles frames, line by line, for as long as the state lets it; then checks what is held.
    void drainBuffer();
    void takeLine(std::string_view line);
    void closeOverCap();
    void handleLineFrames();
    void handleFrame(const VEQFrame& frame);
    void handleHandshakeFrame(const VEQFrame& frame);
    void handleBinaryFrame(const VEQFrame& frame);
    void handlePairRequestFrame(const boost::json::object& object);
    void handshakeStepFailed(const VEQError& error);
    // Logs a line about this peer failing; throttled by kind while it has not authenticated.
    void logFailure(PeerRefusalLog::Kind kind, const std::string& line);
    // Answers `request` away from the io thread through `runner` (inline without one); the reply is
    // sealed once it is back, and dropped when the connection has closed meanwhile.
    void answerOffLoop(const OffLoopRunner& runner, VEQRequest request);
    void runOffLoop(const OffLoopRunner& runner, std::function<std::string()> work,
                    std::function<void(std::string)> done);
    void resumeReading();
    // The line of `response` sealed for the phone, in storage from the line pool; empty until the
    // session cipher exists, or when sealing fails (logged). Any thread, one at a time.
    std::string sealedLine(const VEQResponse& response);
    // Queues a line unless it is empty.
    void sendLine(std::string line);
    veq::Result<void> sendHandshake(const boost::json::object& object);

    std::shared_ptr<VEQTransport> transport_;
    MessageHandler messageHandler_;
    std::unique_ptr<VEQHandshake> handshake_;
    const Hooks hooks_;
    const platform::ThreadAffinity ioThread_; // made on the io thread
    std::atomic<State> state_{State::created};
    LineBuffer buffer_;
    // The decoded bytes of the line being handled, and where its next frame starts: frames are taken
    // one at a time, so those behind a request in progress wait undecoded until its answer has gone out.
    veq::Bytes lineFrames_;
    std::size_t lineOffset_ = 0;
    // True while a request's work runs inline, so its answer does not resume reading from inside the
    // line that asked it.
    bool insideRunOffLoop_ = false;
    // Fired when the connection closes, so that a request still reading for it gives up at its next
    // step and frees its worker. It holds a descriptor, so it is made only with the first request
    // that runs away from the io thread (a peer that never gets that far costs none); the stop may
    // close the connection from another thread, hence the lock.
    std::mutex requestCancelMutex_;
    std::shared_ptr<platform::CancelSignal> requestCancel_;
    int hellos_ = 0;
    int framesBeforeAuth_ = 0;
    SteadyClock::time_point busySince_{};
    SteadyClock::time_point handshakeDeadline_{};
};

} // namespace veq
