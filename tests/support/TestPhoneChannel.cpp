#include "VEQTandrel/core/VEQFrameCodec.h"

#include "support/TestPhone.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace veq {

namespace veqtest {
namespace {

using Clock = std::chrono::steady_clock;

class TcpChannel final : public PhoneChannel {
public:
    explicit TcpChannel(int fd) : fd_(fd) {}
    ~TcpChannel() override { close(); }

    bool send(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

protected:
    Received receiveSome(std::chrono::milliseconds timeout) override {
        if (fd_ < 0) return Received::closed;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready == 0) return Received::timedOut;
        if (ready < 0) return errno == EINTR ? Received::data : Received::closed;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return Received::closed;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Received::data;
    }

private:
    int fd_;
};

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

class WebSocketChannel final : public PhoneChannel {
public:
    WebSocketChannel() : ws_(io_) {}

    bool open(std::uint16_t port) {
        boost::system::error_code ec;
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
        if (ec) return false;
        ws_.text(true);
        return true;
    }

    bool send(std::string_view bytes) override {
        boost::system::error_code ec;
        ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    void close() override {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    }

protected:
    Received receiveSome(std::chrono::milliseconds timeout) override {
        if (!ws_.next_layer().is_open()) return Received::closed;
        // A receive time-out on the socket bounds the blocking read; the stream is not reused after one.
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        boost::beast::flat_buffer message;
        boost::system::error_code ec;
        ws_.read(message, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::timed_out)
            return Received::timedOut;
        if (ec) return Received::closed;
        const auto data = message.cdata();
        buffer_.append(static_cast<const char*>(data.data()), data.size());
        return Received::data;
    }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
};

} // namespace

int rawConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<PhoneChannel> PhoneChannel::tcp(std::uint16_t port) {
    const int fd = rawConnect(port);
    if (fd < 0) return nullptr;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpChannel>(fd);
}

std::unique_ptr<PhoneChannel> PhoneChannel::webSocket(std::uint16_t port) {
    auto channel = std::make_unique<WebSocketChannel>();
    if (!channel->open(port)) return nullptr;
    return channel;
}

std::optional<std::string> PhoneChannel::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || receiveSome(left) != Received::data) return std::nullopt;
    }
}

std::optional<VEQFrame> PhoneChannel::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = readLine(left);
        if (!line) return std::nullopt;
        auto frames = VEQFrameCodec::decodeBase64(*line);
        if (!frames.empty()) return std::move(frames.front());
    }
}

bool PhoneChannel::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        switch (receiveSome(left)) {
        case Received::closed: return true;
        case Received::timedOut: return false;
        case Received::data: buffer_.clear(); break;
        }
    }
}

} // namespace veqtest

} // namespace veq
