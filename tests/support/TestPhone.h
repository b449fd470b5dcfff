#pragma once

// A phone written for tests: its half of the VEQ/1 handshake with OpenSSL directly (P-256 keys,
// ECDH, HKDF, AES-GCM, ECDSA), line framing, and blocking channels over loopback TCP and WebSocket.
// Nothing here uses the library's own crypto, so it checks the server against an independent peer.

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQFrame.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

namespace veqtest {

using namespace std::chrono_literals;

// A P-256 key pair.
class PhoneKey {
public:
    static PhoneKey generate();
    veq::Bytes publicX963() const;
    veq::Bytes signDer(veq::ByteView data) const;
    // The same signature as 64 bytes, r then s.
    veq::Bytes signRaw(veq::ByteView data) const;
    // The 32-byte X coordinate of the shared point; empty on failure.
    veq::Bytes sharedSecret(veq::ByteView peerX963) const;
    // DER or raw r||s over SHA-256 of data.
    static bool verify(veq::ByteView publicX963, veq::ByteView data, veq::ByteView signature);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

veq::Bytes sha256(veq::ByteView data);
veq::Bytes hkdfSha256(veq::ByteView secret, veq::ByteView salt, std::string_view info, std::size_t length);
veq::Bytes randomBytes(std::size_t count);

// The phone's two session keys: seals with "VEQ/1 c2s", opens with "VEQ/1 s2c".
class PhoneSession {
public:
    PhoneSession(veq::ByteView sharedSecret, veq::ByteView nI, veq::ByteView nM);
    veq::Bytes seal(veq::ByteView plaintext) const;
    std::optional<veq::Bytes> open(veq::ByteView box) const;

private:
    veq::Bytes sendKey_;
    veq::Bytes recvKey_;
};

// One frame as a Base64 line with its line feed.
std::string frameLine(std::uint8_t type, veq::ByteView payload);
std::string handshakeLine(const boost::json::object& object);

// The phone's side of hello and auth, without any I/O.
class PhoneHandshake {
public:
    PhoneHandshake(std::string deviceId, PhoneKey signingKey);

    std::string helloLine();
    // Checks the reply (and the Mac's signature when its key is known); false when a field is missing.
    bool acceptHelloAck(const boost::json::object& ack, const std::optional<veq::Bytes>& macSigningKey);
    bool macSignatureVerified() const { return macVerified_; }
    std::string authLine(bool rawSignature = false);
    // After a successful auth.
    const PhoneSession& session() const { return *session_; }
    bool hasSession() const { return session_.has_value(); }

    const std::string& deviceId() const { return deviceId_; }
    const PhoneKey& signingKey() const { return signingKey_; }
    const veq::Bytes& digest() const { return digest_; }

private:
    std::string deviceId_;
    PhoneKey signingKey_;
    PhoneKey ephemeral_;
    veq::Bytes nI_;
    veq::Bytes eMPub_;
    veq::Bytes nM_;
    veq::Bytes digest_;
    bool macVerified_ = false;
    std::optional<PhoneSession> session_;
};

// How long a connect (with the WebSocket upgrade) or one send may take unless a caller says otherwise.
inline constexpr std::chrono::milliseconds kChannelTimeLimit = 10s;

// A plain blocking TCP connection to the port on the loopback address; -1 when it is refused or not
// accepted within the time.
int rawConnect(std::uint16_t port, std::chrono::milliseconds timeLimit = kChannelTimeLimit);

// A connection to the server on the loopback address. Every call returns within its time: a server
// that stops reading, answering or closing fails the call instead of holding the test.
class PhoneChannel {
public:
    virtual ~PhoneChannel() = default;
    // `timeLimit` bounds the connect and each later send.
    static std::unique_ptr<PhoneChannel> tcp(std::uint16_t port,
                                             std::chrono::milliseconds timeLimit = kChannelTimeLimit);
    // A `receiveBuffer` above 0 fixes the socket's receive buffer at that many bytes, so that a phone
    // that does not read soon holds the server's writes back.
    static std::unique_ptr<PhoneChannel>
    webSocket(std::uint16_t port, std::chrono::milliseconds timeLimit = kChannelTimeLimit, int receiveBuffer = 0);

    // Writes raw bytes (over WebSocket: as one text message); false when they are not all taken in time.
    virtual bool send(std::string_view bytes) = 0;
    // The next line without its line feed; absent on close, error or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);
    // True once some bytes not yet read are at hand (the first of a reply, say); false on close,
    // error or time-out.
    bool awaitData(std::chrono::milliseconds timeout = 5s);
    // The next line decoded to its first frame; lines that are not frames are skipped.
    std::optional<VEQFrame> readFrame(std::chrono::milliseconds timeout = 5s);
    // True when the server closes the connection within the time (lines that arrive meanwhile are dropped).
    bool waitForClose(std::chrono::milliseconds timeout = 5s);
    virtual void close() = 0;

protected:
    enum class Received { data, closed, timedOut };
    // Appends what arrives to buffer_.
    virtual Received receiveSome(std::chrono::milliseconds timeout) = 0;
    std::string buffer_;
};

// A full phone: handshake and sealed requests over a channel.
class TestPhone {
public:
    explicit TestPhone(std::string deviceId, PhoneKey signingKey = PhoneKey::generate());

    bool connectTcp(std::uint16_t port);
    bool connectWebSocket(std::uint16_t port, int receiveBuffer = 0);
    // hello, hello_ack, auth, auth_ok; false when any step fails.
    bool handshake(const std::optional<veq::Bytes>& macSigningKey = std::nullopt);
    // Seals and sends {"id","method","params"}; false before a session exists.
    bool sendRequest(std::int64_t id, std::string_view method, const boost::json::object& params = {});
    // Reads one type-3 frame and opens it; absent on anything else.
    std::optional<boost::json::object> readResponse();
    std::optional<boost::json::object> call(std::int64_t id, std::string_view method,
                                            const boost::json::object& params = {});
    // Reads one plaintext handshake frame as JSON.
    std::optional<boost::json::object> readHandshake();

    // How long a connect, a send or a read waits; loaded runs (many phones under a sanitizer) raise it.
    std::chrono::milliseconds timeout = 5s;

    PhoneHandshake& handshakeState() { return handshake_; }
    PhoneChannel& channel() { return *channel_; }
    const std::string& deviceId() const { return handshake_.deviceId(); }
    veq::Bytes signingPublicKey() const { return handshake_.signingKey().publicX963(); }

private:
    PhoneHandshake handshake_;
    std::unique_ptr<PhoneChannel> channel_;
};

} // namespace veqtest

} // namespace veq
