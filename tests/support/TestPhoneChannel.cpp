/*
 * Carries the phone's lines over loopback TCP or WebSocket, with a deadline on each wait. A
 * transport only appends what it receives to the shared buffer_; readLine cuts lines from it and
 * readFrame decodes them. TcpChannel pairs non-blocking socket calls with poll(), while
 * WebSocketChannel starts asynchronous steps and runs their handlers on the calling thread.
 * Nothing here locks, so a channel belongs to one thread at a time.
 */
#include "VEQTandrel/core/VEQFrameCodec.h"

#include "support/TestPhone.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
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

// Milliseconds left before `deadline` for poll(), never negative.
int millisecondsLeft(Clock::time_point deadline) {
    // The cast drops fractions: with 0.9 ms left the result is 0, and poll() checks once without
    // waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the descriptor is ready for `events`; false on a time-out or an error.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out again on each round, so repeated signals cannot stretch the
        // wait past the deadline.
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        // poll() also reports errors and hang-ups as ready, whatever was asked for; the caller's
        // next socket call tells them apart.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Owns the descriptor; -1 marks the channel as closed.
class TcpChannel final : public PhoneChannel {
public:
    TcpChannel(int fd, std::chrono::milliseconds sendLimit) : fd_(fd), sendLimit_(sendLimit) {}
    ~TcpChannel() override { close(); }

    bool send(std::string_view bytes) override {
        if (fd_ < 0) return false;
        // One deadline covers the whole message, not each piece. On false, a first part may
        // already have been sent.
        const auto deadline = Clock::now() + sendLimit_;
        while (!bytes.empty()) {
            // Never blocks: a server that stops reading fills the socket's buffer, and then the wait
            // for room is bounded like every other.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                // A send may take only part: if 60 of 100 bytes go, the other 40 are tried on the
                // next round.
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!awaitReady(fd_, POLLOUT, deadline)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        // Forgetting the number makes a second close harmless; otherwise the destructor could
        // close a descriptor that has since been reused.
        fd_ = -1;
    }

protected:
    Received receiveSome(std::chrono::milliseconds timeout) override {
        if (fd_ < 0) return Received::closed;
        if (!awaitReady(fd_, POLLIN, Clock::now() + timeout)) return Received::timedOut;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        // Ready but nothing to take, or interrupted: this is not the end of the stream. Nothing is
        // appended, and readLine tries again with the time it has left.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Received::data;
        // Zero bytes mean that the server has finished sending; other errors count as closed too.
        if (n <= 0) return Received::closed;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Received::data;
    }

private:
    int fd_;
    std::chrono::milliseconds sendLimit_;
};

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Beast's blocking calls cannot be given a time limit (a receive time-out on the socket only makes
// Asio poll again without one), so every step runs asynchronously on the channel's own io_context
// for at most the time left. A read that times out stays pending and delivers its message to a later
// read; a connect, upgrade or send that times out closes the channel.
class WebSocketChannel final : public PhoneChannel {
public:
    explicit WebSocketChannel(std::chrono::milliseconds timeLimit) : ws_(io_), timeLimit_(timeLimit) {}
    ~WebSocketChannel() override { close(); }

    bool open(std::uint16_t port, int receiveBuffer) {
        const auto deadline = Clock::now() + timeLimit_;
        // The buffer size has to be set before connecting, because TCP settles its window scaling
        // during the connection set-up. That is why the socket is opened by hand here.
        if (receiveBuffer > 0) {
            boost::system::error_code ec;
            ws_.next_layer().open(asio::ip::tcp::v4(), ec);
            if (!ec) ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
            if (ec) return false;
        }
        // stepDone_ and stepError_ are shared by connect, upgrade and write, so only one of these
        // may be under way, and the flag is cleared before each starts.
        stepDone_ = false;
        ws_.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, [this](auto ec) {
            stepError_ = ec;
            stepDone_ = true;
        });
        // After a failure the channel is not usable; webSocket() then destroys it, and the
        // destructor cancels whatever is still pending.
        if (!runUntil(stepDone_, deadline) || stepError_) return false;
        stepDone_ = false;
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", [this](auto ec) {
            stepError_ = ec;
            stepDone_ = true;
        });
        if (!runUntil(stepDone_, deadline) || stepError_) return false;
        ws_.text(true);
        return true;
    }

    bool send(std::string_view bytes) override {
        if (!ws_.next_layer().is_open()) return false;
        stepDone_ = false;
        // The write refers to the caller's bytes without copying them, so it must have finished or
        // been cancelled before this method returns.
        ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [this](auto ec, std::size_t) {
            stepError_ = ec;
            stepDone_ = true;
        });
        if (!runUntil(stepDone_, Clock::now() + timeLimit_)) {
            close(); // the message may be half written: the stream cannot go on
            return false;
        }
        return !stepError_;
    }

    void close() override {
        boost::system::error_code ignored;
        // Closes the TCP socket directly, without the WebSocket closing handshake, so there is no
        // waiting for the server's answer.
        ws_.next_layer().close(ignored);
        // Closing cancels what is pending; its handlers run here, before anything they touch is gone.
        io_.restart();
        // Returns as soon as no work is left; the limit only matters if a handler fails to arrive.
        io_.run_for(kDrainLimit);
    }

protected:
    Received receiveSome(std::chrono::milliseconds timeout) override {
        // At most one read is pending. One left over from a timed-out call is not started again,
        // and it may finish while send() is running handlers; readReady_ then keeps its result for
        // the next call here.
        if (!readReady_ && !reading_) {
            if (!ws_.next_layer().is_open()) return Received::closed;
            reading_ = true;
            ws_.async_read(message_, [this](auto ec, std::size_t) {
                readError_ = ec;
                reading_ = false;
                readReady_ = true;
            });
        }
        if (!runUntil(readReady_, Clock::now() + timeout)) return Received::timedOut;
        readReady_ = false;
        if (readError_) return Received::closed;
        const auto data = message_.cdata();
        buffer_.append(static_cast<const char*>(data.data()), data.size());
        // Empties the message buffer so that the next read does not deliver this message again.
        message_.consume(message_.size());
        return Received::data;
    }

private:
    static constexpr auto kDrainLimit = std::chrono::seconds(2);

    // Runs handlers until `done` is set or the deadline passes; false on the deadline.
    bool runUntil(const bool& done, Clock::time_point deadline) {
        while (!done) {
            const auto now = Clock::now();
            if (now >= deadline) return false;
            // An io_context that has run out of work stays stopped, and would run nothing more
            // until restarted.
            io_.restart();
            // Runs at most one handler, which may belong to the pending read rather than the
            // awaited step, so the loop tests `done` again.
            io_.run_one_for(deadline - now);
        }
        return true;
    }

    // Declared before ws_, so that it is built first and destroyed last: the stream depends on it.
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    std::chrono::milliseconds timeLimit_;
    boost::beast::flat_buffer message_;
    bool stepDone_ = false;
    boost::system::error_code stepError_;
    bool reading_ = false;
    bool readReady_ = false;
    boost::system::error_code readError_;
};

} // namespace

// The caller owns the returned descriptor and must close it.
int rawConnect(std::uint16_t port, std::chrono::milliseconds timeLimit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting without blocking bounds the wait on a listener whose backlog is full.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The socket becomes writable when the attempt ends, whether it succeeded or failed; SO_ERROR
    // tells which.
    if (!connected && errno == EINPROGRESS && awaitReady(fd, POLLOUT, Clock::now() + timeLimit)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // Puts the socket back into blocking mode for callers that use it directly. TcpChannel does
    // not depend on the mode, as it passes MSG_DONTWAIT.
    const int flags = ::fcntl(fd, F_GETFL);
    if (!connected || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<PhoneChannel> PhoneChannel::tcp(std::uint16_t port, std::chrono::milliseconds timeLimit) {
    const int fd = rawConnect(port, timeLimit);
    if (fd < 0) return nullptr;
    // Turns off Nagle's algorithm, so a short line is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpChannel>(fd, timeLimit);
}

std::unique_ptr<PhoneChannel> PhoneChannel::webSocket(std::uint16_t port, std::chrono::milliseconds timeLimit,
                                                      int receiveBuffer) {
    auto channel = std::make_unique<WebSocketChannel>(timeLimit);
    if (!channel->open(port, receiveBuffer)) return nullptr;
    return channel;
}

std::optional<std::string> PhoneChannel::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looks in the buffer before checking the time, so a line already there is returned even
        // with a timeout of 0. With "ab\ncd" buffered, "ab" is returned and "cd" stays for the
        // next call.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || receiveSome(left) != Received::data) return std::nullopt;
    }
}

bool PhoneChannel::awaitData(std::chrono::milliseconds timeout) {
    return !buffer_.empty() || receiveSome(timeout) == Received::data;
}

std::optional<VEQFrame> PhoneChannel::readFrame(std::chrono::milliseconds timeout) {
    // Skipped lines use up the same deadline, so a stream of undecodable lines cannot keep this
    // going.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = readLine(left);
        if (!line) return std::nullopt;
        auto frames = VEQFrameCodec::decodeBase64(*line);
        // Any further frames decoded from the same line are dropped.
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
        // Arriving bytes have to be read and dropped, because the close only shows once the data
        // ahead of it has been taken.
        case Received::data: buffer_.clear(); break;
        }
    }
}

} // namespace veqtest

} // namespace veq
