#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/platform/Clock.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace veq {

// How a phone reached us: a plain TCP stream or WebSocket messages.
enum class VEQTransportKind { tcp, webSocket };

// Why a connection ends. A WebSocket peer is told it in a close frame where one can still be sent.
enum class VEQCloseReason {
    peerLeft,          // the peer closed, or the socket failed: nothing more can be said
    handshakeFailed,   // a hello or auth step was refused
    handshakeTimedOut, // no completed auth in the time allowed
    lineTooLong,       // more unterminated bytes than a line may hold
    notReading,        // the peer leaves our answers unread past the send queue's cap
    makingRoom,        // the server is full and this unauthenticated peer is the oldest
    serverStopping,
};

// What a transport delivers to its connection. Called on the server's io thread only.
class VEQTransportSink {
public:
    virtual ~VEQTransportSink() = default;

    // The transport can carry lines (for WebSocket: the upgrade has completed).
    virtual void transportReady() = 0;
    // One piece of the TCP byte stream.
    virtual void receiveBytes(veq::ByteView bytes) = 0;
    // One complete WebSocket message, text or binary alike.
    virtual void receiveMessage(veq::ByteView message) = 0;
    // The transport ended for `reason` (it has logged what is worth logging).
    virtual void transportClosed(VEQCloseReason reason) = 0;
};

// A connection's byte carrier, so the connection logic runs the same over TCP, WebSocket or a
// fake in tests.
class VEQTransport {
public:
    // Bytes that may wait unsent for a peer that does not read, until setSendQueueLimit() says otherwise.
    static constexpr std::size_t kMaxUnsentBytes = 16 * 1024 * 1024;

    virtual ~VEQTransport() = default;

    virtual VEQTransportKind kind() const = 0;
    // Begins delivering to `sink`; called once, on the io thread.
    virtual void start(std::weak_ptr<VEQTransportSink> sink) = 0;
    // Queues one line (its line feed included) behind the writes already in flight; io thread only.
    // Once a write has failed, nothing more is written.
    virtual void sendLine(std::string line) = 0;
    // Bytes that may wait unsent before the connection is closed as not reading; io thread only.
    virtual void setSendQueueLimit(std::size_t bytes) = 0;
    // The largest message a peer may send where the transport has messages (WebSocket); a larger one
    // ends the connection before it is held whole. Io thread only.
    virtual void setMessageLimit(std::size_t bytes) = 0;
    // Hands each line, once written, to `sink` to be reused; io thread only.
    virtual void setWrittenLineSink(std::function<void(std::string)> sink) = 0;
    // Stops taking in what the peer sends, which then waits in the kernel, until resumeReading().
    // Io thread only.
    virtual void pauseReading() = 0;
    virtual void resumeReading() = 0;
    // Calls `wake` on the io thread once `delay` has passed, in place of any wake-up asked for
    // before; closing cancels it. Io thread only.
    virtual void wakeAfter(SteadyClock::duration delay, std::function<void()> wake) = 0;
    // Closes the socket (over WebSocket after a close frame for `reason`); callable from any thread,
    // any number of times. Queued lines are dropped.
    virtual void close(VEQCloseReason reason) = 0;
    // The peer's address for log lines.
    virtual std::string peerDescription() const = 0;
};

} // namespace veq
