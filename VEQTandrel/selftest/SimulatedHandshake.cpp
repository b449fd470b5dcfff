/*
 * Keeps the phone's state through one handshake and then seals requests and opens replies with the
 * keys agreed. The ephemeral key and nonce made at the start go out in the hello; the Mac's answer
 * adds its own key, nonce and signature, and from these comes the digest that verifyMac checks and
 * auth signs. Key agreement then combines the ephemeral keys with both nonces. takeHelloAck must
 * therefore succeed before verifyMac, auth or agree is used.
 */
#include "VEQTandrel/selftest/SimulatedHandshake.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/P256PublicKey.h"
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/platform/Sha256.h"

#include <array>

namespace veq {

namespace {

constexpr std::size_t kNonceBytes = 16;

std::optional<veq::Bytes> base64Member(const boost::json::object& object, std::string_view key) {
    const auto text = VEQJson::stringMember(object, key);
    if (!text) return std::nullopt;
    return Base64::decode(*text);
}

} // namespace

std::optional<SimulatedHandshake> SimulatedHandshake::begin() {
    auto ephemeral = platform::P256PrivateKey::generate();
    veq::Bytes nI(kNonceBytes);
    if (!ephemeral || !platform::secureRandomBytes(nI)) return std::nullopt;
    return SimulatedHandshake(std::move(*ephemeral), std::move(nI));
}

boost::json::object SimulatedHandshake::hello() const {
    return {{"step", "hello"}, {"e_i_pub", Base64::encode(ephemeral_.publicKeyX963())}, {"n_i", Base64::encode(nI_)}};
}

bool SimulatedHandshake::takeHelloAck(const boost::json::object& ack) {
    auto eMPub = base64Member(ack, "e_m_pub");
    auto nM = base64Member(ack, "n_m");
    auto signature = base64Member(ack, "sig");
    // All three fields are checked before any is stored, so an incomplete acknowledgement leaves
    // the object as it was.
    if (!eMPub || !nM || !signature) return false;
    eMPub_ = std::move(*eMPub);
    nM_ = std::move(*nM);
    macSignature_ = std::move(*signature);
    const auto eIPub = ephemeral_.publicKeyX963();
    // The order is fixed: phone key, Mac key, phone nonce, Mac nonce. The hash depends on it, so a
    // change here alone makes the Mac's signature fail to verify.
    const std::array<veq::ByteView, 4> parts{eIPub, eMPub_, nI_, nM_};
    const auto digest = platform::sha256(parts);
    if (!digest) return false;
    digest_.assign(digest->begin(), digest->end());
    return true;
}

SimulatedHandshake::MacCheck SimulatedHandshake::verifyMac(const std::optional<veq::Bytes>& macSigningKey) const {
    // A key that is absent and one that cannot be parsed both end as noKey, apart from a signature
    // that does not match.
    const auto key = macSigningKey ? platform::P256PublicKey::fromX963(*macSigningKey) : std::nullopt;
    if (!key) return MacCheck::noKey;
    // Either encoding of the signature is accepted, DER or raw.
    if (key->verifyDer(macSignature_, digest_) || key->verifyRaw(macSignature_, digest_)) return MacCheck::verified;
    return MacCheck::badSignature;
}

boost::json::object SimulatedHandshake::auth(std::string_view deviceId,
                                             const platform::P256PrivateKey& signingKey) const {
    const auto signature = signingKey.signDer(digest_);
    return {{"step", "auth"}, {"device_id", deviceId}, {"sig", Base64::encode(signature.value_or(veq::Bytes{}))}};
}

bool SimulatedHandshake::agree() {
    const auto secret = ephemeral_.sharedSecret(eMPub_);
    if (!secret) return false;
    keys_ = PhoneSessionKeys::derive(*secret, nI_, nM_);
    return keys_.has_value();
}

std::optional<veq::Bytes> SimulatedHandshake::sealRequest(std::int64_t id, std::string_view method) const {
    // No keys exist until agree has succeeded, so an early call gives nothing.
    if (!keys_) return std::nullopt;
    const boost::json::object request{{"id", id}, {"method", method}, {"params", boost::json::object{}}};
    const auto text = VEQJson::serialize(request);
    if (text.empty()) return std::nullopt;
    return PhoneBox::seal(keys_->c2s, veq::bytesOf(text));
}

std::optional<std::string> SimulatedHandshake::openReply(veq::ByteView box) const {
    if (!keys_) return std::nullopt;
    const auto plaintext = PhoneBox::open(keys_->s2c, box);
    if (!plaintext) return std::nullopt;
    std::string text(veq::textOf(*plaintext));
    // A box that opened but holds invalid UTF-8 gives an empty text, not an absent one: decryption
    // still counts as passed, and replySucceeded then returns false.
    if (!isValidUtf8(text)) text.clear();
    return text;
}

// A plain text search, not a parse: {"id":1,"ok":true} matches, while a space after the colon
// would not.
bool replySucceeded(std::string_view text) { return text.find("\"ok\":true") != std::string_view::npos; }

} // namespace veq
