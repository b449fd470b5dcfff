/*
 * Runs the answering side of a handshake and ends with a session cipher. make prepares a fresh
 * ephemeral key and nonce, handleHello stores the peer's values and signs a digest over both
 * sides' contributions, and handleAuth checks the peer's signature over that same digest before
 * deriving keys. The two steps share nonceI_ and peerEphemeralPublic_, so hello must have stored
 * them before auth can pass. cipher_ and peerDeviceId_ stay empty until auth has succeeded.
 */
#include "VEQTandrel/core/VEQHandshake.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/platform/Sha256.h"
#include "VEQTandrel/platform/Wipe.h"

namespace veq {

using veq::Bytes;
using veq::ByteView;
using veq::Result;

namespace {

constexpr std::size_t kNonceMBytes = 16;
// An uncompressed X9.63 P-256 point: the byte 0x04, then 32 bytes each for X and Y.
constexpr std::size_t kPointBytes = 65;

// Absent, not text, or not strict Base64 all count as missing.
std::optional<Bytes> base64Member(const boost::json::object& object, std::string_view key) {
    auto text = VEQJson::stringMember(object, key);
    if (!text) return std::nullopt;
    return Base64::decode(*text);
}

} // namespace

Result<std::unique_ptr<VEQHandshake>> VEQHandshake::make(VEQKeyStore& keyStore, Lookup lookup,
                                                         const RandomSource& random) {
    auto ephemeral = VEQKeyStore::makeEphemeralKey();
    if (!ephemeral) return ephemeral.error();
    Bytes nonceM(kNonceMBytes);
    const bool filled = random ? random(nonceM) : platform::secureRandomBytes(nonceM);
    // A predictable nonce would let a recorded handshake be replayed; better no connection at all.
    if (!filled) return VEQError::cryptoFailed("NONCE_RANDOM_FAILED");
    return std::unique_ptr<VEQHandshake>(
        new VEQHandshake(keyStore, std::move(lookup), std::move(*ephemeral), std::move(nonceM)));
}

// ephemeralPublicData_ is derived from the member ephemeralKey_, as the parameter has been moved
// from by then; this relies on ephemeralKey_ being declared first.
VEQHandshake::VEQHandshake(VEQKeyStore& keyStore, Lookup lookup, platform::P256PrivateKey ephemeralKey, Bytes nonceM)
    : keyStore_(keyStore), lookup_(std::move(lookup)), ephemeralKey_(std::move(ephemeralKey)),
      ephemeralPublicData_(ephemeralKey_.publicKeyX963()), nonceM_(std::move(nonceM)) {}

// The order of the four parts is fixed: a peer joining them differently would get another digest,
// and its signature would fail.
Bytes VEQHandshake::authDigest(ByteView eiPub, ByteView ni) const {
    Bytes joined;
    joined.reserve(eiPub.size() + ephemeralPublicData_.size() + ni.size() + nonceM_.size());
    for (ByteView part : {eiPub, ByteView(ephemeralPublicData_), ni, ByteView(nonceM_)})
        joined.insert(joined.end(), part.begin(), part.end());
    const auto digest = platform::sha256(joined);
    return Bytes(digest.begin(), digest.end());
}

Result<boost::json::object> VEQHandshake::handleHello(const boost::json::object& hello) {
    auto eiPub = base64Member(hello, "e_i_pub");
    if (!eiPub) return VEQError::handshakeFailed("HELLO_MISSING_E_I_PUB");
    auto ni = base64Member(hello, "n_i");
    if (!ni) return VEQError::handshakeFailed("HELLO_MISSING_N_I");
    // Only the form is checked here; a point off the curve fails in the auth step's key agreement.
    if (eiPub->size() != kPointBytes || (*eiPub)[0] != 0x04)
        return VEQError::handshakeFailed("E_I_PUB_NOT_X963_65(count=" + std::to_string(eiPub->size()) + ")");

    // Computed before the next two lines move ni and eiPub away.
    const Bytes digest = authDigest(*eiPub, *ni);
    nonceI_ = std::move(*ni);
    peerEphemeralPublic_ = std::move(*eiPub);
    auto signature = keyStore_.sign(digest);
    if (!signature) return signature.error();
    return boost::json::object{
        {"e_m_pub", Base64::encode(ephemeralPublicData_)},
        {"n_m", Base64::encode(nonceM_)},
        {"sig", Base64::encode(*signature)},
    };
}

Result<void> VEQHandshake::handleAuth(const boost::json::object& auth) {
    // Running the steps again would make a second cipher whose counter restarts at 0 under the same
    // keys, repeating nonces the first one already used.
    if (cipher_) return VEQError::handshakeFailed("AUTH_ALREADY_DONE");
    auto deviceId = VEQJson::stringMember(auth, "device_id");
    if (!deviceId || deviceId->empty()) return VEQError::handshakeFailed("AUTH_MISSING_DEVICE_ID");
    auto signature = base64Member(auth, "sig");
    if (!signature) return VEQError::handshakeFailed("AUTH_MISSING_SIG");
    if (!nonceI_ || !peerEphemeralPublic_) return VEQError::handshakeFailed("AUTH_BEFORE_HELLO");

    // An owned copy, because the member is a view into auth while peerDeviceId_ outlives the call.
    const std::string id(*deviceId);
    // With no lookup function every device counts as not paired.
    auto peerSigningKey = lookup_ ? lookup_(id) : std::nullopt;
    if (!peerSigningKey) return VEQError::notPaired();
    const Bytes digest = authDigest(*peerEphemeralPublic_, *nonceI_);
    // Checked before the key agreement, so no session keys are made for a peer that has not proved
    // its signing key.
    if (!VEQKeyStore::verify(*signature, digest, *peerSigningKey))
        return VEQError::handshakeFailed("AUTH_SIGNATURE_INVALID");

    auto secret = VEQECDH::sharedSecret(ephemeralKey_, *peerEphemeralPublic_);
    if (!secret) return secret.error();
    auto cipher = VEQSessionCipher::make(*secret, *nonceI_, nonceM_);
    // Wiped before the cipher is tested, so the secret is cleared when making the cipher fails
    // too.
    platform::wipe(*secret);
    if (!cipher) return cipher.error();
    // Set only now, so a failed first auth leaves cipher() null and does not trip the
    // AUTH_ALREADY_DONE check.
    cipher_ = std::move(*cipher);
    peerDeviceId_ = id;
    return {};
}

} // namespace veq
