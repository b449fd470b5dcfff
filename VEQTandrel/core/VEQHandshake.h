#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQSessionCipher.h"
#include "VEQTandrel/platform/P256Key.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace veq {

class VEQKeyStore;

// The Mac's side of one connection's two-step handshake (hello, then auth).
class VEQHandshake {
public:
    // The paired phone's public signing key (65-byte X9.63) for a device id, if any.
    using Lookup = std::function<std::optional<veq::Bytes>(const std::string& deviceId)>;

    // Fills its argument with secure random bytes; false when it cannot. Replaceable in tests.
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

    // Fails (cryptoFailed) only when no ephemeral key or nonce can be made.
    static veq::Result<std::unique_ptr<VEQHandshake>> make(VEQKeyStore& keyStore, Lookup lookup,
                                                           const RandomSource& random = {});

    // Returns {"e_m_pub","n_m","sig"}; handshakeFailed for a bad hello, or the key store's error.
    veq::Result<boost::json::object> handleHello(const boost::json::object& hello);
    // handshakeFailed, notPaired or cryptoFailed; a second auth after success is refused.
    veq::Result<void> handleAuth(const boost::json::object& auth);

    VEQSessionCipher* cipher() const { return cipher_.get(); }
    const std::optional<std::string>& peerDeviceId() const { return peerDeviceId_; }

private:
    VEQHandshake(VEQKeyStore& keyStore, Lookup lookup, platform::P256PrivateKey ephemeralKey, veq::Bytes nonceM);

    // SHA-256 of e_i_pub || e_m_pub || n_i || n_m: the bytes both sides sign.
    veq::Bytes authDigest(veq::ByteView eiPub, veq::ByteView ni) const;

    VEQKeyStore& keyStore_;
    Lookup lookup_;
    platform::P256PrivateKey ephemeralKey_;
    veq::Bytes ephemeralPublicData_;
    veq::Bytes nonceM_;
    std::optional<veq::Bytes> nonceI_;
    std::optional<veq::Bytes> peerEphemeralPublic_;
    std::unique_ptr<VEQSessionCipher> cipher_;
    std::optional<std::string> peerDeviceId_;
};

} // namespace veq
