/*
 * Plays the Mac's end of one phone connection on a background thread and builds the signed
 * hello_ack replies that scripts send. The FakeMac constructor binds a loopback port and starts
 * the thread, which accepts a phone, wraps the descriptor in a TCP or WebSocket peer and runs the
 * script on it. When the script returns, the peer's close code is copied to closeCode_, which
 * finish() reads after joining the thread. FakeMacIdentity parses the phone's hello, signs a
 * digest over both sides' keys and nonces, and bends the reply as HelloAckShape asks.
 */
#include "FakeMac.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/P256PublicKey.h"
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/platform/Sha256.h"
#include "VEQTandrel/selftest/PhoneWire.h"

#include "support/TestPhone.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace veq {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// With no phone in this time the thread ends without running the script, so finish() can block for
// up to 10 s.
constexpr int kAcceptWaitMs = 10'000;
constexpr int kReadWaitSeconds = 5;

void limitReads(int fd) {
    const timeval limit{kReadWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

class TcpPeer final : public FakePeer {
public:
    explicit TcpPeer(int fd) : fd_(fd) { limitReads(fd); }
    ~TcpPeer() override { ::close(fd_); }

    // Keeps in buffer_ whatever followed the line feed: if "a\nb\n" arrives in one recv, this call
    // returns "a" and the next returns "b" without touching the socket.
    std::optional<std::string> readLine() override {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            // 0 means the phone closed; a negative result here includes the receive timeout. An
            // unfinished line is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Without MSG_NOSIGNAL, writing to a phone that has already closed would raise SIGPIPE and end
    // the whole test process.
    void send(std::string_view bytes) override { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void sendBinary(std::string_view bytes) override { send(bytes); }

private:
    int fd_;
    std::string buffer_;
};

class WebSocketPeer final : public FakePeer {
public:
    // The socket takes over fd and closes it. A failed upgrade leaves open_ false, after which
    // reads return nothing and writes do nothing.
    WebSocketPeer(asio::io_context& io, int fd) : ws_(asio::ip::tcp::socket(io, asio::ip::tcp::v4(), fd)) {
        limitReads(fd);
        beast::error_code ec;
        ws_.accept(ec);
        open_ = !ec;
    }

    std::optional<std::string> readLine() override {
        if (!open_) return std::nullopt;
        beast::flat_buffer message;
        beast::error_code ec;
        ws_.read(message, ec);
        if (ec) {
            // A close code exists only if the phone sent a close frame; a dropped connection
            // leaves closeCode at 0.
            if (ec == websocket::error::closed) closeCode = ws_.reason().code;
            open_ = false;
            return std::nullopt;
        }
        std::string text(static_cast<const char*>(message.cdata().data()), message.size());
        if (text.ends_with('\n')) text.pop_back();
        return text;
    }
    void send(std::string_view bytes) override { write(bytes, true); }
    void sendBinary(std::string_view bytes) override { write(bytes, false); }

private:
    void write(std::string_view bytes, bool text) {
        if (!open_) return;
        ws_.text(text);
        beast::error_code ignored;
        ws_.write(asio::buffer(bytes.data(), bytes.size()), ignored);
    }

    websocket::stream<asio::ip::tcp::socket> ws_;
    bool open_ = false;
};

} // namespace

FakeMac::FakeMac(Transport transport, Script script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so bind picks a free port and getsockname writes the chosen one back
    // into address.
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake Mac cannot listen");
    port_ = ntohs(address.sin_port);
    // Started after listen(), so a phone that connects before the thread reaches accept4 waits in
    // the backlog.
    thread_ = std::thread([this, transport, script = std::move(script)] {
        pollfd ready{listenFd_, POLLIN, 0};
        if (::poll(&ready, 1, kAcceptWaitMs) != 1) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (transport == Transport::tcp) {
            TcpPeer peer(fd);
            script(peer);
            closeCode_ = peer.closeCode;
        } else {
            // Declared before peer so that it is destroyed after the socket that uses it.
            asio::io_context io;
            WebSocketPeer peer(io, fd);
            script(peer);
            closeCode_ = peer.closeCode;
        }
    });
}

int FakeMac::finish() {
    // The join also orders the thread's write of closeCode_ before the read below. A second call
    // skips it and returns the same code.
    if (thread_.joinable()) thread_.join();
    return closeCode_;
}

FakeMac::~FakeMac() {
    // The thread polls and accepts on listenFd_, so it must end before the descriptor is closed.
    finish();
    ::close(listenFd_);
}

FakeMacIdentity::FakeMacIdentity()
    : signingKey_(*platform::P256PrivateKey::generate()), otherKey_(*platform::P256PrivateKey::generate()) {}

std::string FakeMacIdentity::helloAckLine(std::string_view helloLine, const HelloAckShape& shape) const {
    const auto ack = helloAck(helloLine, shape);
    return ack ? veqtest::handshakeLine(*ack) : std::string();
}

std::optional<boost::json::object> FakeMacIdentity::helloAck(std::string_view helloLine,
                                                             const HelloAckShape& shape) const {
    const auto hello = PhoneWire::jsonPayload(PhoneWire::firstFrame(helloLine), 1);
    if (!hello) return std::nullopt;
    const auto eIPub = Base64::decode(VEQJson::stringMember(*hello, "e_i_pub").value_or(""));
    const auto nI = Base64::decode(VEQJson::stringMember(*hello, "n_i").value_or(""));
    if (!eIPub || !nI) return std::nullopt;
    // The private half is dropped at once, so this Mac can never derive the session keys or seal a
    // real pong.
    auto eMPub = platform::P256PrivateKey::generate()->publicKeyX963();
    // Cut before hashing: the signature covers the bytes actually sent, so a 33-byte key still
    // comes with a signature that verifies.
    eMPub.resize(shape.macKeyBytes);
    veq::Bytes nM(16);
    platform::secureRandomBytes(nM);
    // The phone hashes the same four parts in this order; swapping two of them would make sound
    // signatures fail.
    const std::array<veq::ByteView, 4> parts{*eIPub, eMPub, *nI, nM};
    const auto digest = *platform::sha256(parts);
    auto signature = *(shape.signWithOtherKey ? otherKey_ : signingKey_).signDer(digest);
    if (shape.rawSignature) signature = *platform::EcdsaSignature::derToRaw(signature);

    boost::json::object ack{{"step", "hello_ack"}, {"e_m_pub", Base64::encode(eMPub)}};
    // The nonce stays in the signed digest even when it is left out of the reply.
    if (!shape.omitNonce) ack["n_m"] = Base64::encode(nM);
    ack["sig"] = shape.signatureNotBase64 ? std::string("not base64!") : Base64::encode(signature);
    return ack;
}

std::string lineOfFrames(const std::vector<VEQFrame>& frames) {
    veq::Bytes bytes;
    for (const auto& frame : frames) {
        const auto encoded = *VEQFrameCodec::encode(frame);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    // The frames are joined first and encoded once; encoding them separately could put Base64
    // padding in the middle of the line.
    return Base64::encode(bytes) + "\n";
}

VEQFrame handshakeFrame(const boost::json::object& object) {
    return VEQFrame(1, veq::bytesOf(VEQJson::serialize(object)));
}

} // namespace veq
