/*
 * Plays a scripted conversation over one loopback socket and records how each step went. Outgoing
 * messages become text lines through PhoneWire, while incoming bytes gather in a buffer until a
 * line feed completes a line that can be decoded. SimulatedHandshake holds the keys and nonces, so
 * hello, acknowledgement, auth and key agreement must run in that order before a request can be
 * sealed. Most failures end the run at once, but the checks of the Mac's key form, its signature
 * and the pong's content are only recorded.
 */
#include "VEQTandrel/selftest/PhoneSimulator.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/UnicodeText.h"
#include "VEQTandrel/selftest/PhoneWire.h"
#include "VEQTandrel/selftest/SimulatedHandshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace veq {

namespace PhoneSimulator {

Connection::Connection(std::uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) {
        // The descriptor is empty after a failed connect as well; this flag lets the run report
        // the two cases as different steps.
        socketFailed_ = true;
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result;
    do {
        result = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved before the reset, because closing the descriptor may overwrite errno.
        connectErrno_ = errno;
        fd_.reset();
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout);
    // The timeval wants whole seconds and the remainder in microseconds: 5000 ms becomes 5 and 0,
    // and 5250 ms would become 5 and 250000.
    const timeval limit{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>((kWriteTimeout - seconds).count() * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A stream socket may accept only part of the bytes, so the loop goes on from the offset reached.
// A send that runs into the time limit also returns false, and by then the peer may hold the start
// of a line.
bool Connection::sendAll(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone makes the write fail instead of ending the process.
        const ssize_t written = ::send(fd_.get(), bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

bool Connection::sendFrame(std::uint8_t type, veq::ByteView payload) {
    return fd_ && sendAll(PhoneWire::frameLine(type, payload));
}

bool Connection::sendJSON(const boost::json::object& object, std::uint8_t type) {
    const auto line = PhoneWire::jsonFrameLine(object, type);
    return fd_ && line && sendAll(*line);
}

std::optional<VEQFrame> Connection::readFrame(std::chrono::milliseconds timeout) {
    // Fixed once for the whole call, so a peer that keeps sending lines without a frame cannot
    // extend the wait.
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        const auto now = SteadyClock::now();
        if (now >= deadline) return std::nullopt;
        // Buffered lines are used up before the socket is polled: one recv may bring several
        // lines, and poll would not report bytes already taken from the socket. What follows the
        // line feed stays for the next call.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!isValidUtf8(line)) continue;
            if (auto frame = PhoneWire::firstFrame(platform::UnicodeText::trimTabsAndSpaces(line))) return frame;
            continue;
        }
        // Reached only when the buffer holds no line feed, so the limit applies to a single
        // unfinished line and not to several complete ones waiting together.
        if (!fd_ || buffer_.size() > PhoneWire::kMaxLineBytes) return std::nullopt;
        // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounded down to 0 it would make
        // poll return at once and the loop spin until the deadline. The cap keeps the value within
        // an int, and a poll that ends early just goes round to the deadline check.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd ready{fd_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return std::nullopt;
        if (polled == 0) continue;
        char chunk[kReadChunkBytes];
        const ssize_t received = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        // Zero means the peer has closed its side, so the unfinished line can no longer be
        // completed.
        if (received < 1) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(received));
    }
}

std::vector<PhoneStep> run(std::uint16_t port, const platform::P256PrivateKey& phoneSigningKey,
                           const std::string& phoneDeviceId, const std::optional<veq::Bytes>& macSigningPublicKey,
                           Options options) {
    PhoneSteps step;

    Connection connection(port);
    if (connection.socketFailed()) {
        step("创建 socket", false, "socket() 失败");
        // The list is a member of a local object, which a return statement does not move by
        // itself; without std::move it would be copied.
        return std::move(step.taken);
    }
    if (!step("连接 Mac 端口", connection.isOpen(), "connect 失败 errno=" + std::to_string(connection.connectErrno())))
        return std::move(step.taken);

    auto handshake = SimulatedHandshake::begin();
    // The test of the optional comes first, so a handshake that could not begin is never
    // dereferenced, and the return on failure lets the later steps use it unchecked.
    if (!step("发送 Hello", handshake && connection.sendJSON(handshake->hello(), VEQ::frameHandshake), "写入失败"))
        return std::move(step.taken);

    const auto ack = PhoneWire::jsonPayload(connection.readFrame(options.readTimeout), VEQ::frameHandshake);
    if (!step("收到 HelloAck", ack.has_value(), "未收到或不是握手帧")) return std::move(step.taken);
    if (!step("HelloAck 字段完整", handshake->takeHelloAck(*ack), "缺字段")) return std::move(step.taken);

    const auto& eMPub = handshake->macEphemeralKey();
    // An uncompressed P-256 point is the byte 0x04 and two 32-byte coordinates, 1 + 32 + 32 = 65.
    // The size is tested first because front() on an empty key is undefined.
    step("Mac 公钥 65 字节 x963", eMPub.size() == 65 && eMPub.front() == 0x04, "实际 " + std::to_string(eMPub.size()));
    const auto macCheck = handshake->verifyMac(macSigningPublicKey);
    step("验证 Mac 签名（双向认证）", macCheck == SimulatedHandshake::MacCheck::verified,
         macCheck == SimulatedHandshake::MacCheck::noKey ? "拿不到 Mac 公钥" : "签名校验失败");

    if (!step("发送 Auth", connection.sendJSON(handshake->auth(phoneDeviceId, phoneSigningKey), VEQ::frameHandshake),
              "写入失败"))
        return std::move(step.taken);
    const auto authOk = PhoneWire::jsonPayload(connection.readFrame(options.readTimeout), VEQ::frameHandshake);
    const bool authed = authOk && VEQJson::stringMember(*authOk, "step") == std::optional<std::string_view>("auth_ok");
    if (!step("收到 auth_ok", authed, "握手未完成")) return std::move(step.taken);

    // Needs the Mac's ephemeral key and nonce, which takeHelloAck stored, and provides the keys
    // for every sealed frame below.
    if (!handshake->agree()) {
        step("手机侧 ECDH", false, "失败");
        return std::move(step.taken);
    }
    step("手机侧派生双向密钥", true);

    // Sends one request and waits for one frame. The reply counts once it opens under the session
    // key; its id and content are not compared.
    const auto roundTrip = [&](std::int64_t id, std::string_view method) -> std::optional<std::string> {
        const auto box = handshake->sealRequest(id, method);
        if (!box || !connection.sendFrame(VEQ::frameBinary, *box)) return std::nullopt;
        const auto reply = connection.readFrame(options.readTimeout);
        if (!reply || reply->type != VEQ::frameBinary) return std::nullopt;
        return handshake->openReply(reply->payload);
    };

    const auto ping = handshake->sealRequest(1, "ping");
    if (!step("发送加密 ping", ping && connection.sendFrame(VEQ::frameBinary, *ping), "加密或发送失败"))
        return std::move(step.taken);
    const auto pong = connection.readFrame(options.readTimeout);
    if (!pong || pong->type != VEQ::frameBinary) {
        step("收到加密 pong", false, "未收到业务帧");
        return std::move(step.taken);
    }
    const auto pongText = handshake->openReply(pong->payload);
    if (!step("解密 pong（验证 tag）", pongText.has_value(), "解密失败 —— 两端密钥不一致"))
        return std::move(step.taken);
    step("pong 内容正确", replySucceeded(*pongText), *pongText);

    bool allCompleted = true;
    // Sends ids 2, 3 and 4, following the ping's 1, and stops at the first exchange that gives no
    // readable reply.
    for (std::int64_t id = 2; id <= 4 && allCompleted; ++id)
        allCompleted = roundTrip(id, "device.info").has_value();
    step("连续 3 帧加密收发无 tag 错误", allCompleted, "中途失败");
    return std::move(step.taken);
}

} // namespace PhoneSimulator

} // namespace veq
