#pragma once

// Peers that never authenticate and keep the server as busy as it lets them: from many loopback
// addresses they send the same line over and over, read and drop whatever comes back (so that the
// server never closes them for not reading), and, when asked to, connect again when closed. One
// thread drives every socket, so a crowd of hundreds costs the test little.

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"

#include "RawSockets.h"
#include "support/TestPhone.h"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace veq {

namespace veqtest {

// One line of pair_request frames, `lineBytes` of Base64 at most: each well formed, with a real key
// and a signature that does not verify, so the server checks each one in full.
inline std::string pairRequestPileLine(std::size_t lineBytes) {
    const auto key = PhoneKey::generate();
    const auto frame =
        VEQFrameCodec::encode(
            VEQFrame(1, veq::bytesOf(VEQJson::serialize(boost::json::object{
                            {"step", "pair_request"},
                            {"params",
                             {{"n", Base64::encode(veq::Bytes(16, 7))},
                              {"device_id", "PILE"},
                              {"sign_pub", Base64::encode(key.publicX963())},
                              {"sig", Base64::encode(key.signDer(veq::bytesOf("not the pairing digest")))}}}}))))
            .value();
    veq::Bytes all;
    while ((all.size() + frame.size()) / 3 * 4 + 4 < lineBytes)
        all.insert(all.end(), frame.begin(), frame.end());
    return Base64::encode(all) + "\n";
}

// One pair_request frame, then as many 8-byte frames as fit in `lineBytes` of Base64.
inline std::string tinyFramesLine(std::size_t lineBytes) {
    auto all = VEQFrameCodec::encode(VEQFrame(1, veq::bytesOf(R"({"step":"pair_request","params":{}})"))).value();
    const auto tiny = VEQFrameCodec::encode(VEQFrame(1, veq::bytesOf("x"))).value();
    while ((all.size() + tiny.size()) / 3 * 4 + 4 < lineBytes)
        all.insert(all.end(), tiny.begin(), tiny.end());
    return Base64::encode(all) + "\n";
}

class HostileCrowd {
public:
    enum class Closed { staysClosed, reconnects };

    // `addresses` hosts from 127.0.0.2 onwards, `perAddress` connections each, all to `port`.
    HostileCrowd(std::uint16_t port, int addresses, int perAddress, std::string line, Closed closed)
        : port_(port), line_(std::move(line)), reconnect_(closed == Closed::reconnects) {
        for (int a = 0; a < addresses; ++a)
            for (int p = 0; p < perAddress; ++p)
                peers_.push_back({"127.0.0." + std::to_string(2 + a)});
        for (auto& peer : peers_)
            connect(peer);
        driver_ = std::thread([this] { drive(); });
    }
    ~HostileCrowd() {
        stop_ = true;
        driver_.join();
        for (auto& peer : peers_)
            if (peer.fd >= 0) ::close(peer.fd);
    }
    HostileCrowd(const HostileCrowd&) = delete;
    HostileCrowd& operator=(const HostileCrowd&) = delete;

    // Whole lines sent, and connections the server closed, so far.
    long linesSent() const { return linesSent_; }
    long closedByServer() const { return closed_; }

private:
    struct Peer {
        std::string source;
        int fd = -1;
        std::size_t offset = 0; // how much of the line is sent
        bool done = false;      // closed, and not to connect again
    };

    void connect(Peer& peer) {
        peer.fd = rawConnectFrom(peer.source, port_);
        peer.offset = 0;
        if (peer.fd >= 0) ::fcntl(peer.fd, F_SETFL, ::fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
    }

    void drive() {
        char sink[65536];
        while (!stop_) {
            std::vector<pollfd> polls;
            for (auto& peer : peers_) {
                if (peer.fd < 0 && !peer.done) connect(peer);
                polls.push_back({peer.fd, static_cast<short>(peer.fd < 0 ? 0 : POLLIN | POLLOUT), 0});
            }
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                auto& peer = peers_[i];
                if (peer.fd < 0) continue;
                bool gone = (polls[i].revents & (POLLHUP | POLLERR)) != 0;
                if (polls[i].revents & POLLIN) {
                    const ssize_t n = ::recv(peer.fd, sink, sizeof sink, 0);
                    gone = gone || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (!gone && (polls[i].revents & POLLOUT)) {
                    const ssize_t n =
                        ::send(peer.fd, line_.data() + peer.offset, line_.size() - peer.offset, MSG_NOSIGNAL);
                    if (n > 0) {
                        peer.offset += static_cast<std::size_t>(n);
                        if (peer.offset == line_.size()) {
                            peer.offset = 0;
                            ++linesSent_;
                        }
                    }
                    gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                }
                if (gone) {
                    ::close(peer.fd);
                    peer.fd = -1;
                    peer.done = !reconnect_;
                    ++closed_;
                }
            }
        }
    }

    const std::uint16_t port_;
    const std::string line_;
    const bool reconnect_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<long> linesSent_{0};
    std::atomic<long> closed_{0};
    std::thread driver_;
};

} // namespace veqtest

} // namespace veq
