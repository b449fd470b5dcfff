#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/platform/P256Key.h"
#include "VEQTandrel/selftest/PhoneStep.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veq {

struct WSPhoneOptions {
    // How long each awaited reply may take.
    std::chrono::milliseconds readTimeout{10000};
};

// A simulated phone over WebSocket to the Mac on 127.0.0.1: each frame line travels as one text
// message; the handshake, one sealed ping and three sealed device.info requests, every step
// reported. Blocking on the caller's thread, which also runs the client's own I/O; at most one
// receive is outstanding at any time, and it stays outstanding across a read that timed out.
class WSPhoneSimulator {
public:
    // How long the opening handshake, each awaited reply and each send may take.
    static constexpr std::chrono::milliseconds kOpenTimeout{8000};
    static constexpr std::chrono::milliseconds kReadTimeout = WSPhoneOptions{}.readTimeout;
    static constexpr std::chrono::milliseconds kSendTimeout{5000};
    // How long the closing handshake may take before the connection is simply dropped.
    static constexpr std::chrono::milliseconds kCloseTimeout{1000};
    // The largest message accepted, as the Mac's own limit.
    static constexpr std::size_t kMaxMessageBytes = 2 * 1048576;

    using Options = WSPhoneOptions;

    static std::vector<PhoneStep> run(std::uint16_t wsPort, const platform::P256PrivateKey& phoneSigningKey,
                                      const std::string& phoneDeviceId,
                                      const std::optional<veq::Bytes>& macSigningPublicKey, Options options = {});

    // Prepares the connection to ws://127.0.0.1:<port>/; the first send opens it.
    explicit WSPhoneSimulator(std::uint16_t wsPort);
    // Closes with 1001 (going away) when still open.
    ~WSPhoneSimulator();
    WSPhoneSimulator(const WSPhoneSimulator&) = delete;
    WSPhoneSimulator& operator=(const WSPhoneSimulator&) = delete;

    std::vector<PhoneStep> handshake(const platform::P256PrivateKey& phoneSigningKey, const std::string& phoneDeviceId,
                                     const std::optional<veq::Bytes>& macSigningPublicKey, Options options = {});

    // One frame line as one text message; false when the connection cannot be opened or the send
    // is not done in time.
    bool sendFrame(std::uint8_t type, veq::ByteView payload);
    bool sendJSON(const boost::json::object& object, std::uint8_t type = 1);
    // The first frame of the next line that holds one; absent when none came in time or the
    // connection has ended.
    std::optional<VEQFrame> readFrame(std::chrono::milliseconds timeout = kReadTimeout);
    // Close code 1001, no reason.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace veq
