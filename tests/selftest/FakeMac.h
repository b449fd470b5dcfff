#pragma once

// A fake Mac for the simulated phones: it accepts one connection on 127.0.0.1, over plain TCP or
// WebSocket, and plays a script against it on a thread of its own, so a test can make the Mac do
// what a sound one never does (close early, send broken fields, split or join lines, stay silent).

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/platform/P256Key.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veq {

enum class Transport { tcp, webSocket };

// One accepted connection as the script sees it.
class FakePeer {
public:
    virtual ~FakePeer() = default;
    // The next line (TCP) or message (WebSocket) without its line feed; absent when the phone has
    // closed or nothing came for a few seconds.
    virtual std::optional<std::string> readLine() = 0;
    // Raw bytes (TCP) or one text message (WebSocket).
    virtual void send(std::string_view bytes) = 0;
    // Raw bytes (TCP) or one binary message (WebSocket).
    virtual void sendBinary(std::string_view bytes) = 0;
    // Waits until the phone closes the connection (or a few seconds pass).
    void waitForClose() {
        while (readLine()) {}
    }
    // The WebSocket close code the phone sent, 0 when none.
    int closeCode = 0;
};

using Script = std::function<void(FakePeer&)>;

class FakeMac {
public:
    FakeMac(Transport transport, Script script);
    ~FakeMac();
    FakeMac(const FakeMac&) = delete;
    FakeMac& operator=(const FakeMac&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to end; the close code the phone sent, if any.
    int finish();

private:
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    int closeCode_ = 0;
    std::thread thread_;
};

// The Mac's half of hello_ack as a test shapes it.
struct HelloAckShape {
    std::size_t macKeyBytes = 65; // an e_m_pub of another length is cut from a real key
    bool rawSignature = false;
    bool signWithOtherKey = false;
    bool omitNonce = false;
    bool signatureNotBase64 = false;
};

// Signs hello_acks as a Mac with a long-term key of its own.
class FakeMacIdentity {
public:
    FakeMacIdentity();
    veq::Bytes publicKey() const { return signingKey_.publicKeyX963(); }
    // The hello_ack answering the phone's hello line; absent when the hello is unreadable.
    std::optional<boost::json::object> helloAck(std::string_view helloLine, const HelloAckShape& shape = {}) const;
    // The same as one frame line; empty when the hello is unreadable.
    std::string helloAckLine(std::string_view helloLine, const HelloAckShape& shape = {}) const;

private:
    platform::P256PrivateKey signingKey_;
    platform::P256PrivateKey otherKey_;
};

// Several frames in one line (one frame a line is the test phone's frameLine and handshakeLine).
std::string lineOfFrames(const std::vector<VEQFrame>& frames);
VEQFrame handshakeFrame(const boost::json::object& object);

} // namespace veq
