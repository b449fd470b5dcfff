/*
 * Plays the phone's half of the handshake, then exchanges sealed JSON requests with the server.
 * Key work goes to PhoneCrypto, while framing, Base64 and JSON use the library's own codecs. The
 * order is fixed: connect a channel, send hello, take the digest and the peer's ephemeral key from
 * the reply, then build the auth line, which signs that digest and derives the session keys.
 * Requests and responses need that session, and each direction has its own key.
 */
#include "support/TestPhone.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"

#include "support/PhoneCrypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace veq {

namespace veqtest {
namespace {

// The phone's cryptography is PhoneCrypto's, written against OpenSSL apart from the library.
phone::Bytes copy(veq::ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// Empties OpenSSL's per-thread error queue first, so that a stale entry is not blamed on a later
// call.
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw std::runtime_error(what);
}

} // namespace

struct PhoneKey::Impl {
    phone::KeyPair key;
};

// Copies of a PhoneKey share one Impl. A default-constructed PhoneKey holds none, so a key must
// come from here before its other methods are called.
PhoneKey PhoneKey::generate() {
    PhoneKey out;
    out.impl_ = std::make_shared<Impl>();
    return out;
}

veq::Bytes PhoneKey::publicX963() const { return impl_->key.publicX963(); }

veq::Bytes PhoneKey::signDer(veq::ByteView data) const { return impl_->key.signDer(copy(data)); }

veq::Bytes PhoneKey::signRaw(veq::ByteView data) const { return impl_->key.signRaw(copy(data)); }

veq::Bytes PhoneKey::sharedSecret(veq::ByteView peerX963) const { return impl_->key.sharedSecret(copy(peerX963)); }

// Tries the signature as DER first. Only a 64-byte signature that fails this way is taken as r
// then s, converted to DER and checked again.
bool PhoneKey::verify(veq::ByteView publicX963, veq::ByteView data, veq::ByteView signature) {
    if (phone::verifyHashed(copy(publicX963), copy(signature), copy(data))) return true;
    return signature.size() == 64 &&
           phone::verifyHashed(copy(publicX963), phone::rawToDer(copy(signature)), copy(data));
}

veq::Bytes sha256(veq::ByteView data) { return phone::sha256(copy(data)); }

veq::Bytes hkdfSha256(veq::ByteView secret, veq::ByteView salt, std::string_view info, std::size_t length) {
    return phone::hkdfSha256(copy(secret), copy(salt), std::string(info), length);
}

veq::Bytes randomBytes(std::size_t count) {
    veq::Bytes out(count);
    // A count of 0 gives an empty result without asking OpenSSL; a failed draw throws, so unfilled
    // bytes are never returned.
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("RAND_bytes");
    return out;
}

PhoneSession::PhoneSession(veq::ByteView sharedSecret, veq::ByteView nI, veq::ByteView nM) {
    // The salt is nI followed by nM. Both ends must join them in this order, or their keys differ
    // and no box opens.
    veq::Bytes salt(nI.begin(), nI.end());
    salt.insert(salt.end(), nM.begin(), nM.end());
    sendKey_ = hkdfSha256(sharedSecret, salt, "VEQ/1 c2s", 32);
    recvKey_ = hkdfSha256(sharedSecret, salt, "VEQ/1 s2c", 32);
}

// Draws a new 12-byte nonce for each box, because AES-GCM must not use a nonce twice under one
// key.
veq::Bytes PhoneSession::seal(veq::ByteView plaintext) const {
    return phone::sealBox(sendKey_, randomBytes(12), copy(plaintext));
}

std::optional<veq::Bytes> PhoneSession::open(veq::ByteView box) const {
    veq::Bytes plain;
    if (!phone::openBox(recvKey_, copy(box), plain)) return std::nullopt;
    return plain;
}

std::string frameLine(std::uint8_t type, veq::ByteView payload) {
    auto text = VEQFrameCodec::encodeBase64(VEQFrame(type, veq::Bytes(payload.begin(), payload.end())));
    if (!text) fail("frame too large");
    return *text + "\n";
}

std::string handshakeLine(const boost::json::object& object) {
    return frameLine(1, veq::bytesOf(VEQJson::serialize(object)));
}

PhoneHandshake::PhoneHandshake(std::string deviceId, PhoneKey signingKey)
    : deviceId_(std::move(deviceId)), signingKey_(std::move(signingKey)), ephemeral_(PhoneKey::generate()),
      nI_(randomBytes(16)) {}

std::string PhoneHandshake::helloLine() {
    return handshakeLine(
        {{"step", "hello"}, {"e_i_pub", Base64::encode(ephemeral_.publicX963())}, {"n_i", Base64::encode(nI_)}});
}

// True means only that the three fields were present and decoded. A bad signature, or no key to
// check it with, still returns true and shows up in macSignatureVerified(). When a field is
// missing, the state from before the call is kept.
bool PhoneHandshake::acceptHelloAck(const boost::json::object& ack, const std::optional<veq::Bytes>& macSigningKey) {
    const auto field = [&](const char* name) -> std::optional<veq::Bytes> {
        auto text = VEQJson::stringMember(ack, name);
        return text ? Base64::decode(*text) : std::nullopt;
    };
    auto eM = field("e_m_pub");
    auto nM = field("n_m");
    auto sig = field("sig");
    if (!eM || !nM || !sig) return false;
    eMPub_ = *eM;
    nM_ = *nM;
    // The digest covers the phone's ephemeral key, the peer's ephemeral key, nI and nM, in that
    // order. Changing the order changes the digest that the peer's signature is checked against
    // and that authLine signs.
    veq::Bytes material = ephemeral_.publicX963();
    for (const auto* part : {&eMPub_, &nI_, &nM_})
        material.insert(material.end(), part->begin(), part->end());
    digest_ = sha256(material);
    macVerified_ = macSigningKey && PhoneKey::verify(*macSigningKey, digest_, *sig);
    return true;
}

// Call after acceptHelloAck has returned true, since this signs digest_ and combines the ephemeral
// key with eMPub_. If no shared secret results, the line is still returned but no new session is
// set.
std::string PhoneHandshake::authLine(bool rawSignature) {
    const auto sig = rawSignature ? signingKey_.signRaw(digest_) : signingKey_.signDer(digest_);
    const auto secret = ephemeral_.sharedSecret(eMPub_);
    if (!secret.empty()) session_.emplace(secret, nI_, nM_);
    return handshakeLine({{"step", "auth"}, {"device_id", deviceId_}, {"sig", Base64::encode(sig)}});
}

TestPhone::TestPhone(std::string deviceId, PhoneKey signingKey)
    : handshake_(std::move(deviceId), std::move(signingKey)) {}

bool TestPhone::connectTcp(std::uint16_t port) {
    channel_ = PhoneChannel::tcp(port, timeout);
    return channel_ != nullptr;
}

bool TestPhone::connectWebSocket(std::uint16_t port, int receiveBuffer) {
    channel_ = PhoneChannel::webSocket(port, timeout, receiveBuffer);
    return channel_ != nullptr;
}

// Needs a connected channel. A frame of another type is consumed and reported as absent.
std::optional<boost::json::object> TestPhone::readHandshake() {
    auto frame = channel_->readFrame(timeout);
    if (!frame || frame->type != 1) return std::nullopt;
    return VEQJson::parseObject(veq::textOf(frame->payload));
}

// Given a key, stops before auth unless the peer's signature verifies; without one, it goes on
// unverified. The session is set while the auth line is built, so hasSession() can be true even
// when this returns false for want of auth_ok.
bool TestPhone::handshake(const std::optional<veq::Bytes>& macSigningKey) {
    if (!channel_ || !channel_->send(handshake_.helloLine())) return false;
    auto ack = readHandshake();
    if (!ack || VEQJson::stringMember(*ack, "step") != "hello_ack") return false;
    if (!handshake_.acceptHelloAck(*ack, macSigningKey)) return false;
    if (macSigningKey && !handshake_.macSignatureVerified()) return false;
    if (!channel_->send(handshake_.authLine())) return false;
    auto ok = readHandshake();
    return ok && VEQJson::stringMember(*ok, "step") == "auth_ok";
}

bool TestPhone::sendRequest(std::int64_t id, std::string_view method, const boost::json::object& params) {
    if (!channel_ || !handshake_.hasSession()) return false;
    const auto json = VEQJson::serialize(boost::json::object{{"id", id}, {"method", method}, {"params", params}});
    return channel_->send(frameLine(3, handshake_.session().seal(veq::bytesOf(json))));
}

std::optional<boost::json::object> TestPhone::readResponse() {
    if (!handshake_.hasSession()) return std::nullopt;
    auto frame = channel_->readFrame(timeout);
    if (!frame || frame->type != 3) return std::nullopt;
    auto plain = handshake_.session().open(frame->payload);
    if (!plain) return std::nullopt;
    return VEQJson::parseObject(veq::textOf(*plain));
}

// Takes the next frame as the answer without comparing ids, so a response left unread from an
// earlier request would be returned here instead.
std::optional<boost::json::object> TestPhone::call(std::int64_t id, std::string_view method,
                                                   const boost::json::object& params) {
    if (!sendRequest(id, method, params)) return std::nullopt;
    return readResponse();
}

} // namespace veqtest

} // namespace veq
