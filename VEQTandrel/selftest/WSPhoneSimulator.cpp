/*
 * Drives a WebSocket client synchronously on top of asynchronous operations: a call starts an
 * operation whose handler changes a flag or the state, then pumps the io_context on the calling
 * thread until that happens or a deadline passes. Between calls no handler runs. The state moves
 * only forward, from idle to ended, so one simulator serves one connection. The scripted handshake
 * sits on top: it sends lines, cuts incoming text back into frames, and records steps until one
 * that the rest depends on fails.
 */
#include "VEQTandrel/selftest/WSPhoneSimulator.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/UnicodeText.h"
#include "VEQTandrel/selftest/PhoneWire.h"
#include "VEQTandrel/selftest/SimulatedHandshake.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace veq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct WSPhoneSimulator::Impl {
    enum class State { idle, opening, open, ended };

    explicit Impl(std::uint16_t port_) : port(port_) {}

    // Runs the client's I/O on this thread until `done` holds or the deadline passes.
    template <class Done> bool runUntil(Done done, SteadyClock::time_point deadline) {
        // The condition is tested before the clock, so one already met succeeds even when the
        // deadline has passed.
        while (!done()) {
            if (SteadyClock::now() >= deadline) return false;
            // An io_context that ran out of work stays stopped and would not run handlers started
            // since then until it is restarted.
            if (io.stopped()) io.restart();
            // Nothing left to wait for: nothing can change any more.
            if (io.run_one_until(deadline) == 0 && io.stopped()) return done();
        }
        return true;
    }

    // Connects on first use: TCP, then the WebSocket upgrade, both under one kOpenTimeout. An
    // error or a timeout leaves the state ended, so later calls return false at once instead of
    // reconnecting.
    bool ensureOpen() {
        if (state == State::idle) {
            state = State::opening;
            ws.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, [this](beast::error_code ec) {
                if (ec) return end();
                ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [this](beast::error_code handshaken) {
                    if (handshaken) return end();
                    ws.text(true);
                    ws.read_message_max(kMaxMessageBytes);
                    state = State::open;
                });
            });
            if (!runUntil([this] { return state != State::opening; }, SteadyClock::now() + kOpenTimeout)) drop();
        }
        return state == State::open;
    }

    // The text moves into a member because Asio reads the buffer until the handler runs, possibly
    // after this call has given up waiting. Testing `writing` first keeps a pending write's buffer
    // from being replaced.
    bool send(std::string text) {
        if (writing || !ensureOpen()) return false;
        outgoing = std::move(text);
        writing = true;
        written = false;
        ws.async_write(asio::buffer(outgoing), [this](beast::error_code ec, std::size_t) {
            writing = false;
            written = !ec;
        });
        // A write still pending after the wait keeps `writing` set, so no second one starts beside it.
        runUntil([this] { return !writing; }, SteadyClock::now() + kSendTimeout);
        return !writing && written;
    }

    // A read left pending by a timed-out readFrame is reused, so its message is not lost.
    // `incoming` may be cleared here only because no read is using it.
    void startReceive() {
        if (receiving || state != State::open) return;
        receiving = true;
        incoming.clear();
        ws.async_read(incoming, [this](beast::error_code ec, std::size_t) {
            receiving = false;
            if (ec) return end();
            const std::string_view text(static_cast<const char*>(incoming.cdata().data()), incoming.size());
            // Text messages are UTF-8 by the protocol's rules; a binary one counts only when it is too.
            if (ws.got_text() || isValidUtf8(text)) recvBuffer.append(text);
        });
    }

    // Buffered lines are served before the state is checked, so frames that arrived ahead of a
    // close can still be read. One deadline covers the whole call, however many messages or
    // frameless lines it goes through.
    std::optional<VEQFrame> readFrame(std::chrono::milliseconds timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            if (const auto end = recvBuffer.find('\n'); end != std::string::npos) {
                // With "abc\nde" buffered, end is 3: the line is "abc", and "de" waits for the
                // rest of its line.
                const std::string line = recvBuffer.substr(0, end);
                recvBuffer.erase(0, end + 1);
                if (auto frame = PhoneWire::firstFrame(platform::UnicodeText::trimWhitespaceAndNewlines(line)))
                    return frame;
                continue;
            }
            // Reached only when no line feed is buffered, so this bounds a single unfinished line.
            if (recvBuffer.size() > PhoneWire::kMaxLineBytes) drop();
            if (state != State::open) return std::nullopt;
            startReceive();
            if (!runUntil([this] { return !receiving; }, deadline)) return std::nullopt;
        }
    }

    void end() { state = State::ended; }

    // Drops the connection at once; outstanding operations end with their handlers run here.
    void drop() {
        beast::error_code ignored;
        ws.next_layer().close(ignored);
        state = State::ended;
        // Closing the socket completes pending operations with an error; running their handlers
        // here releases the buffers they were using.
        runUntil([this] { return !receiving && !writing; }, SteadyClock::now() + kCloseTimeout);
    }

    void close() {
        // Beast allows one write-side operation at a time, so the closing handshake is skipped
        // while a write is pending, and is itself marked by `writing`.
        if (state == State::open && !writing) {
            writing = true;
            ws.async_close(websocket::close_code::going_away, [this](beast::error_code) { writing = false; });
            runUntil([this] { return !writing; }, SteadyClock::now() + kCloseTimeout);
        }
        drop();
    }

    // Declared before `ws`, which is built on it and has to be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    const std::uint16_t port;
    State state = State::idle;
    bool receiving = false;
    bool writing = false; // a write or the close is outstanding
    bool written = false; // the last write completed without an error
    std::string outgoing;
    beast::flat_buffer incoming;
    std::string recvBuffer;
};

WSPhoneSimulator::WSPhoneSimulator(std::uint16_t wsPort) : impl_(std::make_unique<Impl>(wsPort)) {}

WSPhoneSimulator::~WSPhoneSimulator() { cancel(); }

// Does nothing once the connection has ended with no operation outstanding, so the destructor may
// follow an explicit call.
void WSPhoneSimulator::cancel() {
    if (impl_->state != Impl::State::ended || impl_->receiving || impl_->writing) impl_->close();
}

bool WSPhoneSimulator::sendFrame(std::uint8_t type, veq::ByteView payload) {
    return impl_->send(PhoneWire::frameLine(type, payload));
}

bool WSPhoneSimulator::sendJSON(const boost::json::object& object, std::uint8_t type) {
    auto line = PhoneWire::jsonFrameLine(object, type);
    return line && impl_->send(std::move(*line));
}

std::optional<VEQFrame> WSPhoneSimulator::readFrame(std::chrono::milliseconds timeout) {
    return impl_->readFrame(timeout);
}

std::vector<PhoneStep> WSPhoneSimulator::run(std::uint16_t wsPort, const platform::P256PrivateKey& phoneSigningKey,
                                             const std::string& phoneDeviceId,
                                             const std::optional<veq::Bytes>& macSigningPublicKey, Options options) {
    WSPhoneSimulator simulator(wsPort);
    return simulator.handshake(phoneSigningKey, phoneDeviceId, macSigningPublicKey, options);
}

std::vector<PhoneStep> WSPhoneSimulator::handshake(const platform::P256PrivateKey& phoneSigningKey,
                                                   const std::string& phoneDeviceId,
                                                   const std::optional<veq::Bytes>& macSigningPublicKey,
                                                   Options options) {
    PhoneSteps step;
    // Every way out closes the connection with 1001 before the steps are handed back.
    const auto finished = [&] {
        cancel();
        // Moves the list out, so this has to be the last act of the run.
        return std::move(step.taken);
    };

    auto handshake = SimulatedHandshake::begin();
    // The first send opens the connection, so this step covers the TCP connect and the upgrade as
    // well.
    if (!step("WebSocket 建连并发 Hello（真 WS 升级握手）", handshake && sendJSON(handshake->hello()), "发送失败"))
        return finished();
    const auto ack = PhoneWire::jsonPayload(readFrame(options.readTimeout), VEQ::frameHandshake);
    if (!step("收到 HelloAck（WS 文本帧承载明文握手帧）", ack && handshake->takeHelloAck(*ack), "未收到或字段不全"))
        return finished();
    // A failed check is recorded but does not stop the run, unlike a failed send or a missing
    // reply.
    step("验证 Mac 签名（双向认证）",
         handshake->verifyMac(macSigningPublicKey) == SimulatedHandshake::MacCheck::verified);
    if (!step("发送 Auth", sendJSON(handshake->auth(phoneDeviceId, phoneSigningKey)), "发送失败")) return finished();

    const auto authOk = PhoneWire::jsonPayload(readFrame(options.readTimeout), VEQ::frameHandshake);
    if (!authOk || VEQJson::stringMember(*authOk, "step") != std::optional<std::string_view>("auth_ok")) {
        step("收到 auth_ok", false, "握手未完成");
        return finished();
    }
    step("收到 auth_ok（WS 上握手完整跑通）", true);
    if (!handshake->agree()) {
        step("手机侧 ECDH", false);
        return finished();
    }

    const auto ping = handshake->sealRequest(1, "ping");
    if (!ping || !sendFrame(VEQ::frameBinary, *ping)) {
        step("发送加密 ping（WS）", false);
        return finished();
    }
    step("发送加密 ping（WS 文本帧）", true);

    // A frame of another type counts as no reply; it is consumed, and no later frame is awaited in
    // its place.
    const auto openReply = [&]() -> std::optional<std::string> {
        const auto reply = readFrame(options.readTimeout);
        if (!reply || reply->type != VEQ::frameBinary) return std::nullopt;
        return handshake->openReply(reply->payload);
    };
    const auto pong = openReply();
    if (!pong) {
        step("收到并解密 pong", false, "未收到或密钥不一致");
        return finished();
    }
    // A reply that opens but does not report success fails this step, and the run still continues.
    step("收到并解密 pong（AES-GCM tag 校验通过）", replySucceeded(*pong), *pong);

    bool allCompleted = true;
    // Ids continue from the ping's 1. The first failure ends the loop: if request 3 gets no reply,
    // 4 is not sent.
    for (std::int64_t id = 2; id <= 4 && allCompleted; ++id) {
        const auto request = handshake->sealRequest(id, "device.info");
        allCompleted = request && sendFrame(VEQ::frameBinary, *request) && openReply().has_value();
    }
    step("WS 上连续 3 帧加密收发无 tag 错误", allCompleted);
    return finished();
}

} // namespace veq
