#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/platform/P256Key.h"
#include "VEQTandrel/selftest/PhoneCrypto.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// A simulated phone's side of one handshake and session, without any I/O: a fresh ephemeral key and
// n_i for the hello, the Mac's fields from its reply, the digest both sides sign, the auth message,
// the key agreement and the sealed requests. The TCP and WebSocket phones drive it over their own
// transports and report their own steps.
class SimulatedHandshake {
public:
    enum class MacCheck { verified, noKey, badSignature };

    // Absent when no ephemeral key or nonce can be made.
    static std::optional<SimulatedHandshake> begin();

    // {"step":"hello","e_i_pub":…,"n_i":…}
    boost::json::object hello() const;
    // Takes e_m_pub, n_m and sig, each a string of strict Base64 ("step" is not looked at); false
    // when one is missing or malformed.
    bool takeHelloAck(const boost::json::object& ack);
    const veq::Bytes& macEphemeralKey() const { return eMPub_; }
    // The Mac's signature over the digest, as DER and then as raw r || s, under its long-term key.
    MacCheck verifyMac(const std::optional<veq::Bytes>& macSigningKey) const;
    // {"step":"auth","device_id":…,"sig":…}: the digest signed in DER form (empty when signing fails).
    boost::json::object auth(std::string_view deviceId, const platform::P256PrivateKey& signingKey) const;
    // ECDH with e_m_pub and the two session keys; false when the agreement fails.
    bool agree();
    // {"id":id,"method":method,"params":{}} sealed with the phone-to-Mac key.
    std::optional<veq::Bytes> sealRequest(std::int64_t id, std::string_view method) const;
    // The reply opened with the Mac-to-phone key, as text (empty when it is not UTF-8).
    std::optional<std::string> openReply(veq::ByteView box) const;

private:
    SimulatedHandshake(platform::P256PrivateKey ephemeral, veq::Bytes nI)
        : ephemeral_(std::move(ephemeral)), nI_(std::move(nI)) {}

    platform::P256PrivateKey ephemeral_;
    veq::Bytes nI_;
    veq::Bytes eMPub_;
    veq::Bytes nM_;
    veq::Bytes macSignature_;
    veq::Bytes digest_;
    std::optional<PhoneSessionKeys> keys_;
};

// Whether a reply's text reports success: the compact `"ok":true` the Mac writes.
bool replySucceeded(std::string_view text);

} // namespace veq
