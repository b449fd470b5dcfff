#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/platform/P256Key.h"
#include "VEQTandrel/platform/UniqueFd.h"
#include "VEQTandrel/selftest/PhoneStep.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veq {

// A simulated phone over a plain TCP socket to the Mac on 127.0.0.1: the phone's side of the
// handshake, one sealed ping and three sealed device.info requests, every step reported. Blocking
// calls on the caller's thread; each run has its own connection and its own read buffer.
namespace PhoneSimulator {

// How long each awaited reply may take.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
// How long one write may block on a peer that does not read.
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};
inline constexpr std::size_t kReadChunkBytes = 65536;

struct Options {
    std::chrono::milliseconds readTimeout = kReadTimeout;
};

// The steps in the order taken; the run ends at the first step that cannot be followed by another.
std::vector<PhoneStep> run(std::uint16_t port, const platform::P256PrivateKey& phoneSigningKey,
                           const std::string& phoneDeviceId, const std::optional<veq::Bytes>& macSigningPublicKey,
                           Options options = {});

// One connection and the bytes received on it that no read has consumed yet.
class Connection {
public:
    // errno of the failed socket() or connect(); the connection is not open then.
    explicit Connection(std::uint16_t port);

    bool isOpen() const { return static_cast<bool>(fd_); }
    bool socketFailed() const { return socketFailed_; }
    int connectErrno() const { return connectErrno_; }

    bool sendFrame(std::uint8_t type, veq::ByteView payload);
    bool sendJSON(const boost::json::object& object, std::uint8_t type);
    // The first frame of the next line that holds one; lines that are not UTF-8, not Base64 or hold
    // no frame are dropped. Absent when the time is up, the peer closes or a read fails.
    std::optional<VEQFrame> readFrame(std::chrono::milliseconds timeout = kReadTimeout);

private:
    bool sendAll(std::string_view bytes);

    platform::UniqueFd fd_;
    bool socketFailed_ = false;
    int connectErrno_ = 0;
    std::string buffer_;
};

} // namespace PhoneSimulator

} // namespace veq
