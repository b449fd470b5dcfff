/*
 * Runs one phone's connection as a state machine, from received bytes to sent lines. Bytes gather
 * in buffer_, drainBuffer() takes out one line at a time, and the line's decoded frames go to the
 * handshake or to the request path. Slow requests go through runOffLoop(), which marks the
 * connection busy; until the answer is back no further frame is read, so one such request is out
 * at a time. Buffers and sending belong to the io thread, while the state is atomic because
 * workers and closers change it too.
 */
#include "VEQTandrel/server/VEQConnection.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQSessionCipher.h"
#include "VEQTandrel/pairing/PeerText.h"
#include "VEQTandrel/platform/UnicodeText.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/SealedReply.h"

#include <cstdint>

namespace veq {

namespace {

constexpr const char* kIoThreadOnly = "VEQConnection: io thread only";

// The line of one plaintext handshake frame holding `object`.
veq::Result<std::string> handshakeLineOf(const boost::json::object& object) {
    auto text = VEQFrameCodec::encodeBase64(VEQFrame(VEQ::frameHandshake, veq::bytesOf(VEQJson::serialize(object))));
    if (text) text->push_back('\n');
    return text;
}

} // namespace

// The whole transition table, free of side effects: nullopt means that the event does not apply
// and the state stays. A pairing goes handshaking, handshakingBusy, handshakingAwaitingUser and
// back to handshaking.
std::optional<VEQConnection::State> VEQConnection::next(State from, Event event) {
    if (event == Event::closed) return from == State::closed ? std::nullopt : std::optional(State::closed);
    // Once the user has been asked, the connection can no longer be displaced, so a question on
    // screen does not lose its phone to a newcomer.
    if (event == Event::displaced)
        return from == State::handshaking || from == State::handshakingBusy ? std::optional(State::closed)
                                                                            : std::nullopt;
    switch (from) {
    case State::created:
        if (event == Event::started) return State::handshaking;
        break;
    case State::handshaking:
        if (event == Event::requestStarted) return State::handshakingBusy;
        if (event == Event::authenticated) return State::established;
        break;
    case State::handshakingBusy:
        if (event == Event::userAsked) return State::handshakingAwaitingUser;
        if (event == Event::requestAnswered) return State::handshaking;
        break;
    case State::handshakingAwaitingUser:
        if (event == Event::requestAnswered) return State::handshaking;
        break;
    case State::established:
        if (event == Event::requestStarted) return State::establishedBusy;
        break;
    case State::establishedBusy:
        if (event == Event::userAsked) return State::establishedAwaitingUser;
        if (event == Event::requestAnswered) return State::established;
        break;
    case State::establishedAwaitingUser:
        if (event == Event::requestAnswered) return State::established;
        break;
    case State::closed: break;
    }
    return std::nullopt;
}

// The handshake is made first, so a failure there leaves no half-built connection. The result must
// stay owned by a shared_ptr, since start() and the request paths take weak and shared pointers
// from it.
veq::Result<std::shared_ptr<VEQConnection>> VEQConnection::make(std::shared_ptr<VEQTransport> transport,
                                                                VEQHandshake::Lookup pairedLookup,
                                                                MessageHandler messageHandler, VEQKeyStore& keyStore,
                                                                Hooks hooks) {
    auto handshake = VEQHandshake::make(keyStore, std::move(pairedLookup));
    if (!handshake) return handshake.error();
    return std::shared_ptr<VEQConnection>(new VEQConnection(std::move(transport), std::move(messageHandler),
                                                            std::move(handshake).value(), std::move(hooks)));
}

veq::Result<std::shared_ptr<VEQConnection>> VEQConnection::make(std::shared_ptr<VEQTransport> transport,
                                                                VEQHandshake::Lookup pairedLookup,
                                                                MessageHandler messageHandler, VEQKeyStore& keyStore) {
    return make(std::move(transport), std::move(pairedLookup), std::move(messageHandler), keyStore, Hooks{});
}

VEQConnection::VEQConnection(std::shared_ptr<VEQTransport> transport, MessageHandler messageHandler,
                             std::unique_ptr<VEQHandshake> handshake, Hooks hooks)
    : transport_(std::move(transport)), messageHandler_(std::move(messageHandler)), handshake_(std::move(handshake)),
      hooks_(std::move(hooks)) {}

// Threads may bring events at the same moment. When the exchange fails, current holds the state
// another thread left and the table is asked again from there. If close() and displace() race,
// just one of them gets true.
bool VEQConnection::transition(Event event) {
    auto current = state_.load();
    for (;;) {
        const auto to = next(current, event);
        if (!to) return false;
        if (state_.compare_exchange_weak(current, *to)) return true;
    }
}

void VEQConnection::start() {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    // A second start(), or one after close(), ends here.
    if (!transition(Event::started)) return;
    handshakeDeadline_ = now() + hooks_.handshakeTimeout;
    // The limits and the sink are in place before the transport starts, so they hold from the
    // first byte.
    transport_->setSendQueueLimit(kMaxUnsentBytesBeforeAuth);
    transport_->setMessageLimit(kMaxBufferedBytesBeforeAuth);
    // Captures the pool and not the connection, so a line written late can still be returned after
    // the connection is gone.
    if (hooks_.linePool)
        transport_->setWrittenLineSink([pool = hooks_.linePool](std::string line) { pool->give(std::move(line)); });
    // Passed weakly because the connection owns the transport; a strong pointer held there would
    // keep both alive.
    transport_->start(weak_from_this());
    armHandshakeDeadline();
}

// Only the call that moves the state to closed goes on, so the transport is closed and onClose
// runs once, even if the transport then reports its own closing.
void VEQConnection::close(VEQCloseReason reason) {
    if (!transition(Event::closed)) return;
    closeDisplaced(reason);
}

// Changes the state and nothing else. A caller that gets true must go on to closeDisplaced(),
// because close() now finds the state closed and returns at once.
bool VEQConnection::displace() { return transition(Event::displaced); }

// Does the closing without looking at the state, so it is for the one caller whose transition to
// closed succeeded.
void VEQConnection::closeDisplaced(VEQCloseReason reason) {
    {
        std::lock_guard lock(requestCancelMutex_);
        // Tells work already running for this phone to stop; null until a sealed request has first
        // been sent off the io thread.
        if (requestCancel_) requestCancel_->fire();
    }
    transport_->close(reason);
    if (hooks_.onClose) hooks_.onClose(*this);
}

bool VEQConnection::isAuthenticated() const {
    const auto s = state();
    return s == State::established || s == State::establishedBusy || s == State::establishedAwaitingUser;
}

bool VEQConnection::isBusy() const {
    const auto s = state();
    return s == State::handshakingBusy || s == State::handshakingAwaitingUser || s == State::establishedBusy ||
           s == State::establishedAwaitingUser;
}

// False when the connection was closed or displaced before the question could be shown, so the
// pair handler learns that nobody is waiting for the answer.
bool VEQConnection::askingUser() { return transition(Event::userAsked); }

// Only the idle handshaking state can time out. While a request is out its time does not count,
// and the deadline is moved when it ends.
bool VEQConnection::handshakeTimedOut(SteadyClock::time_point at) const {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    return state() == State::handshaking && at >= handshakeDeadline_;
}

void VEQConnection::armHandshakeDeadline() {
    if (state() != State::handshaking) return;
    // The timer holds the connection weakly, so a pending wake-up does not keep a closed one in
    // memory.
    transport_->wakeAfter(handshakeDeadline_ - now(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handshakeDeadlinePassed();
    });
}

void VEQConnection::handshakeDeadlinePassed() {
    // Not yet by the connection's clock: armed again for the rest, unless a request moving the
    // deadline is in progress (its answer arms it).
    if (!handshakeTimedOut(now())) return armHandshakeDeadline();
    logFailure(PeerRefusalLog::Kind::handshakeTimedOut, "握手超时，关闭连接");
    close(VEQCloseReason::handshakeTimedOut);
}

void VEQConnection::transportReady() {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    VEQDebug::log(transport_->kind() == Transport::webSocket ? "连接建立（WebSocket）" : "连接建立（TCP）");
}

void VEQConnection::receiveBytes(veq::ByteView bytes) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    if (isClosed()) return;
    buffer_.append(bytes);
    drainBuffer();
}

void VEQConnection::receiveMessage(veq::ByteView message) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    if (isClosed() || message.empty()) return;
    buffer_.append(message);
    // Every message ends a line, whether or not the phone wrote the line feed.
    if (message.back() != '\n') buffer_.append(veq::ByteView(reinterpret_cast<const std::uint8_t*>("\n"), 1));
    drainBuffer();
}

void VEQConnection::transportClosed(VEQCloseReason reason) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    close(reason);
}

// The two idle states. A request in progress or a close makes this false, which stops both reading
// loops after the current frame.
bool VEQConnection::readsFrames() const {
    const auto s = state();
    return s == State::handshaking || s == State::established;
}

// Counts the raw bytes still buffered and the decoded bytes not yet handled: 1000 pending, with
// 300 decoded and the offset at 100, make 1200.
std::size_t VEQConnection::heldBytes() const { return buffer_.pendingBytes() + (lineFrames_.size() - lineOffset_); }

std::size_t VEQConnection::heldBytesCap() const {
    return isAuthenticated() ? kMaxBufferedBytes : kMaxBufferedBytesBeforeAuth;
}

// Finishes the frames of the current line before taking the next, until no whole line is left or a
// request starts. Then it settles the reading: go on within the cap, pause if over it behind a
// request, close if over it with nothing in progress.
void VEQConnection::drainBuffer() {
    while (readsFrames()) {
        if (lineOffset_ < lineFrames_.size()) {
            handleLineFrames();
            continue;
        }
        auto line = buffer_.nextLine();
        if (!line) break;
        // A line that arrived whole in one read was held in full all the same.
        if (line->size() > heldBytesCap()) return closeOverCap();
        takeLine(*line);
    }
    // Handling a frame may have closed the connection, in which case reading must be neither
    // resumed nor paused.
    if (isClosed()) return;
    if (heldBytes() <= heldBytesCap()) return transport_->resumeReading();
    // Behind a request in progress the phone may have sent more; it waits in the kernel.
    if (isBusy()) return transport_->pauseReading();
    closeOverCap();
}

// Logs before closing, because the cap and the choice of log both depend on being authenticated,
// and a closed connection no longer counts as that.
void VEQConnection::closeOverCap() {
    logFailure(PeerRefusalLog::Kind::lineTooLong, "连接缓冲超过 " + std::to_string(heldBytesCap()) + " 字节，关闭连接");
    close(VEQCloseReason::lineTooLong);
}

void VEQConnection::takeLine(std::string_view line) {
    // Swapping with an empty buffer gives the memory back, where clear() would keep the capacity
    // of the largest line so far.
    veq::Bytes().swap(lineFrames_);
    lineOffset_ = 0;
    // A line that cannot be used is dropped without an answer; lineFrames_ stays empty, so
    // drainBuffer() moves on to the next line.
    if (line.empty() || !veq::isValidUtf8(line)) return;
    // Unicode white space and line ends around the Base64 (a carriage return, say) are not part of it.
    const auto text = platform::UnicodeText::trimWhitespaceAndNewlines(line);
    if (text.empty()) return;
    // Invalid Base64 yields no frames.
    if (auto bytes = Base64::decode(text)) lineFrames_ = std::move(bytes).value();
}

// Works through the decoded line from lineOffset_, which outlives the call, so after a request's
// answer the loop picks up at the frame behind it.
void VEQConnection::handleLineFrames() {
    // A request in progress stops the line here; the frames behind it wait for its answer.
    while (readsFrames()) {
        auto frame = VEQFrameCodec::decodeNext(lineFrames_, lineOffset_);
        if (!frame) {
            // What follows the last complete frame of a line is dropped with the line.
            veq::Bytes().swap(lineFrames_);
            lineOffset_ = 0;
            return;
        }
        handleFrame(*frame);
    }
}

void VEQConnection::handleFrame(const VEQFrame& frame) {
    // Counts before comparing, so exactly kMaxFramesBeforeAuth frames are let through and the next
    // one ends the connection. Frames after authentication are not counted.
    if (!isAuthenticated() && ++framesBeforeAuth_ > kMaxFramesBeforeAuth)
        return handshakeStepFailed(VEQError::handshakeFailed("TOO_MANY_FRAMES"));
    switch (frame.type) {
    case VEQ::frameHandshake: handleHandshakeFrame(frame); break;
    case VEQ::frameBinary: handleBinaryFrame(frame); break;
    default: sendError(0, VEQError::badFrame()); break;
    }
}

void VEQConnection::handleHandshakeFrame(const VEQFrame& frame) {
    auto object = VEQJson::parseObject(veq::textOf(frame.payload));
    if (!object) {
        sendError(0, VEQError::badFrame());
        return;
    }
    // A missing step becomes an empty string and ends in the UNKNOWN_STEP branch.
    const std::string step(VEQJson::stringMember(*object, "step").value_or(""));
    if (step == "hello") {
        // Checked before the handshake does any work for the hello; repeats are allowed up to the
        // limit.
        if (++hellos_ > kMaxHellos) return handshakeStepFailed(VEQError::handshakeFailed("TOO_MANY_HELLOS"));
        auto reply = handshake_->handleHello(*object);
        if (!reply) return handshakeStepFailed(reply.error());
        (*reply)["step"] = "hello_ack";
        if (auto sent = sendHandshake(*reply); !sent) return handshakeStepFailed(sent.error());
    } else if (step == "auth") {
        if (auto authed = handshake_->handleAuth(*object); !authed) return handshakeStepFailed(authed.error());
        if (auto sent = sendHandshake({{"step", "auth_ok"}}); !sent) return handshakeStepFailed(sent.error());
        // The id is the phone's own text, paired as it came: logged only in its plain form.
        const auto peer = handshake_->peerDeviceId().value_or("?");
        VEQDebug::log("握手完成 peer=" + PeerText::plain(peer, PeerText::kMaxDeviceIdChars));
        transition(Event::authenticated);
        // The limits for authenticated peers apply only from here, after handleAuth() has accepted
        // the phone.
        transport_->setSendQueueLimit(VEQTransport::kMaxUnsentBytes);
        transport_->setMessageLimit(kMaxBufferedBytes);
        if (hooks_.onAuthenticated) hooks_.onAuthenticated(*this);
    } else if (step == "pair_request") {
        handlePairRequestFrame(*object);
    } else {
        sendError(0, VEQError::handshakeFailed("UNKNOWN_STEP:" + step));
    }
}

// Before authentication a peer can cause these lines as often as it connects, so they go through
// the throttled log if there is one; those of an authenticated phone are written directly.
void VEQConnection::logFailure(PeerRefusalLog::Kind kind, const std::string& line) {
    if (hooks_.refusals && !isAuthenticated()) return hooks_.refusals->log(kind, line, now());
    VEQDebug::log(line);
}

// The error goes out before the close, as nothing can be sent afterwards. Without a session cipher
// sendError() sends nothing, and the phone sees only the connection end.
void VEQConnection::handshakeStepFailed(const VEQError& error) {
    logFailure(PeerRefusalLog::Kind::handshakeFailed, "握手失败: " + error.description());
    sendError(0, error);
    close(VEQCloseReason::handshakeFailed);
}

// Pairing for a phone that has no session yet: the frame is rebuilt as a pair.request for the
// router, and the answer goes back as a plaintext handshake line, not a sealed one.
void VEQConnection::handlePairRequestFrame(const boost::json::object& object) {
    // The router is held weakly by the hooks; the strong pointer taken here goes into the work and
    // keeps it alive until the user has decided.
    auto router = hooks_.pairRouter.lock();
    if (!router) {
        (void)sendHandshake({{"step", "pair_result"}, {"ok", false}, {"code", "PAIRING_DISABLED"}});
        return;
    }
    VEQRequest request;
    request.method = "pair.request";
    // An id that is missing or not a whole number becomes 0, and params that are not an object
    // stay empty for the handler to judge.
    if (const auto* id = object.if_contains("id")) request.id = VEQJson::wholeNumber(*id).value_or(0);
    if (const auto* params = object.if_contains("params"); params && params->is_object())
        request.params = params->get_object();
    auto self = shared_from_this();
    runOffLoop(
        hooks_.pairRunner,
        [router, self, request = std::move(request)] {
            // An empty string means nothing to send; sendLine() drops it.
            if (self->isClosed()) return std::string();
            const auto response = router->handle(request, self.get());
            boost::json::object reply{{"step", "pair_result"}, {"ok", response.ok}};
            if (response.ok) {
                reply["data"] = response.data.value_or(boost::json::object{});
            } else {
                reply["code"] = response.errorCode.value_or("UNKNOWN");
                reply["msg"] = response.errorMessage.value_or("");
            }
            auto line = handshakeLineOf(reply);
            return line ? std::move(line).value() : std::string();
        },
        [self](std::string line) { self->sendLine(std::move(line)); });
}

void VEQConnection::handleBinaryFrame(const VEQFrame& frame) {
    auto* cipher = handshake_->cipher();
    if (!cipher) {
        sendError(0, VEQError::handshakeFailed("BINARY_BEFORE_HANDSHAKE"));
        return;
    }
    // A frame that cannot be opened or parsed is answered with id 0, as its real id is unknown,
    // and the connection stays open.
    auto plaintext = cipher->open(frame.payload);
    if (!plaintext) {
        VEQDebug::log("解密失败（tag 不匹配，通常是对端密钥格式不一致）");
        sendError(0, VEQError::cryptoFailed("DECRYPT_FAILED"));
        return;
    }
    auto request = VEQRequest::parse(veq::textOf(*plaintext));
    if (!request) {
        sendError(0, VEQError::badParams("request 不是合法 JSON"));
        return;
    }
    // A pair request may wait minutes for the user, a listing may read files for seconds: both are
    // answered away from the io thread, which goes on serving every other phone meanwhile.
    if (request->method == "pair.request") return answerOffLoop(hooks_.pairRunner, std::move(request).value());
    // Answered in place without the busy state, so the next frame can follow directly.
    if (MessageRouter::answersAtOnce(request->method)) return sendResponse(messageHandler_(*request, *this));
    answerOffLoop(hooks_.requestRunner, std::move(request).value());
}

void VEQConnection::answerOffLoop(const OffLoopRunner& runner, VEQRequest request) {
    auto self = shared_from_this();
    std::shared_ptr<const platform::CancelSignal> cancel;
    {
        std::lock_guard lock(requestCancelMutex_);
        // Made on first use and kept for later requests. If the connection closed before it
        // existed, nothing was fired, but runOffLoop() then refuses to start, so the work does not
        // run.
        if (!requestCancel_) requestCancel_ = std::make_shared<platform::CancelSignal>();
        cancel = requestCancel_;
    }
    runOffLoop(
        runner,
        [self, cancel, request = std::move(request)] {
            // A phone that left while its request waited for a worker costs nothing further, and one
            // that leaves while it runs costs no more than the step the reading is in.
            if (self->isClosed()) return std::string();
            const AgentAdapter::RequestCancellation scope(cancel);
            // Sealed here, off the io thread: while this request is out the connection reads no
            // frame, so nothing else is sealed for it until this line is queued, in nonce order.
            return self->sealedLine(self->messageHandler_(request, *self));
        },
        [self](std::string line) { self->sendLine(std::move(line)); });
}

// Marks the connection busy, runs work, and hands its line to done on the io thread. The runner
// may run work on any thread but must call finish on the io thread. Without a runner both run
// here, before the call returns.
void VEQConnection::runOffLoop(const OffLoopRunner& runner, std::function<std::string()> work,
                               std::function<void(std::string)> done) {
    if (!transition(Event::requestStarted)) return;
    busySince_ = now();
    auto self = shared_from_this();
    auto finish = [self, done = std::move(done)](std::string reply) {
        VEQ_ASSERT_THREAD(self->ioThread_.onOwnerThread(), "VEQConnection: off-loop work is finished on the io thread");
        // Gives back the time the request took: with a deadline at 30 s, a request from 10 s to 25
        // s moves it to 45 s, leaving the same 20 s as before.
        self->handshakeDeadline_ += self->now() - self->busySince_;
        if (!self->transition(Event::requestAnswered)) return; // closed while the request ran
        done(std::move(reply));
        // The answer wakes the handshake deadline that the request had paused.
        self->armHandshakeDeadline();
        // When finish runs inside this call, the drainBuffer() further up the stack is still
        // looping and reads on by itself; calling it again would nest one level per request. A
        // later finish has no such loop and must restart the reading.
        if (!self->insideRunOffLoop_) self->resumeReading();
    };
    insideRunOffLoop_ = true;
    if (runner) {
        runner(std::move(work), std::move(finish));
    } else {
        finish(work());
    }
    insideRunOffLoop_ = false;
}

void VEQConnection::resumeReading() { drainBuffer(); }

void VEQConnection::sendError(std::int64_t id, const VEQError& error) {
    // Before the session cipher exists an answer could not be sealed: nothing to make.
    if (!handshake_->cipher()) return;
    sendResponse(VEQResponse::failure(id, error.code(), error.description()));
}

void VEQConnection::sendResponse(const VEQResponse& response) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    sendLine(sealedLine(response));
}

// Gives an empty line when there is no cipher or sealing fails; the failure is logged and the
// phone gets no answer to that request. Runs on a worker for requests sent off the io thread.
std::string VEQConnection::sealedLine(const VEQResponse& response) {
    auto* cipher = handshake_->cipher();
    if (!cipher) return {};
    auto line = SealedReply::write(response, *cipher, hooks_.linePool.get());
    if (!line) {
        VEQDebug::log("发送响应失败: " + line.error().description());
        return {};
    }
    return std::move(line).value();
}

void VEQConnection::sendLine(std::string line) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    if (!line.empty()) transport_->sendLine(std::move(line));
}

// Reports only a failure to encode; success means that the line was handed to the transport, not
// that it arrived.
veq::Result<void> VEQConnection::sendHandshake(const boost::json::object& object) {
    auto line = handshakeLineOf(object);
    if (!line) return line.error();
    transport_->sendLine(std::move(line).value());
    return {};
}

} // namespace veq
