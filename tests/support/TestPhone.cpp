#include "support/TestPhone.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace veqtest {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw std::runtime_error(what);
}

const unsigned char* u8(veq::ByteView bytes) { return bytes.data(); }

Pkey publicKeyFrom(veq::ByteView x963) {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(x963.data()), x963.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return Pkey(key);
}

veq::Bytes rawToDer(veq::ByteView raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    veq::Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

veq::Bytes gcm(bool seal, veq::ByteView key, veq::ByteView nonce, veq::ByteView input, veq::ByteView tag, bool& ok) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    veq::Bytes out(input.size() + 16);
    int length = 0;
    int total = 0;
    ok = ctx && (seal ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                      : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         (seal ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, u8(key), u8(nonce))
               : EVP_DecryptInit_ex(ctx, nullptr, nullptr, u8(key), u8(nonce))) == 1;
    if (ok && !input.empty())
        ok = (seal ? EVP_EncryptUpdate(ctx, out.data(), &length, u8(input), static_cast<int>(input.size()))
                   : EVP_DecryptUpdate(ctx, out.data(), &length, u8(input), static_cast<int>(input.size()))) == 1;
    total = length;
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(tag.data())) == 1;
    if (ok) ok = (seal ? EVP_EncryptFinal_ex(ctx, out.data() + total, &length)
                       : EVP_DecryptFinal_ex(ctx, out.data() + total, &length)) == 1;
    total += ok ? length : 0;
    if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    out.resize(static_cast<std::size_t>(total) + (seal ? 16 : 0));
    return out;
}

} // namespace

struct PhoneKey::Impl {
    Pkey key;
};

PhoneKey PhoneKey::generate() {
    PhoneKey out;
    out.impl_ = std::make_shared<Impl>();
    out.impl_->key.reset(EVP_EC_gen("P-256"));
    if (!out.impl_->key) fail("EVP_EC_gen");
    return out;
}

veq::Bytes PhoneKey::publicX963() const {
    veq::Bytes out(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(impl_->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                        &length) != 1 ||
        length != 65)
        fail("public key");
    return out;
}

veq::Bytes PhoneKey::signDer(veq::ByteView data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    veq::Bytes out;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, u8(data), data.size()) == 1) {
        out.resize(length);
        if (EVP_DigestSign(ctx, out.data(), &length, u8(data), data.size()) == 1) out.resize(length);
        else out.clear();
    }
    EVP_MD_CTX_free(ctx);
    if (out.empty()) fail("sign");
    return out;
}

veq::Bytes PhoneKey::signRaw(veq::ByteView data) const {
    const auto der = signDer(data);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    veq::Bytes out(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

veq::Bytes PhoneKey::sharedSecret(veq::ByteView peerX963) const {
    auto peer = publicKeyFrom(peerX963);
    if (!peer) return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key.get(), nullptr);
    veq::Bytes out(32);
    std::size_t length = out.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx, out.data(), &length) == 1 && length == 32;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok ? out : veq::Bytes{};
}

bool PhoneKey::verify(veq::ByteView publicX963, veq::ByteView data, veq::ByteView signature) {
    auto key = publicKeyFrom(publicX963);
    if (!key) return false;
    const auto check = [&](veq::ByteView der) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                        EVP_DigestVerify(ctx, u8(der), der.size(), u8(data), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
        return ok;
    };
    if (check(signature)) return true;
    return signature.size() == 64 && check(rawToDer(signature));
}

veq::Bytes sha256(veq::ByteView data) {
    veq::Bytes out(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) fail("sha256");
    return out;
}

veq::Bytes hkdfSha256(veq::ByteView secret, veq::ByteView salt, std::string_view info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()), secret.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    veq::Bytes out(length);
    const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!ok) fail("hkdf");
    return out;
}

veq::Bytes randomBytes(std::size_t count) {
    veq::Bytes out(count);
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("RAND_bytes");
    return out;
}

PhoneSession::PhoneSession(veq::ByteView sharedSecret, veq::ByteView nI, veq::ByteView nM) {
    veq::Bytes salt(nI.begin(), nI.end());
    salt.insert(salt.end(), nM.begin(), nM.end());
    sendKey_ = hkdfSha256(sharedSecret, salt, "VEQ/1 c2s", 32);
    recvKey_ = hkdfSha256(sharedSecret, salt, "VEQ/1 s2c", 32);
}

veq::Bytes PhoneSession::seal(veq::ByteView plaintext) const {
    const auto nonce = randomBytes(12);
    bool ok = false;
    auto body = gcm(true, sendKey_, nonce, plaintext, {}, ok);
    if (!ok) fail("seal");
    veq::Bytes out(nonce);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<veq::Bytes> PhoneSession::open(veq::ByteView box) const {
    if (box.size() < 28) return std::nullopt;
    bool ok = false;
    auto plain = gcm(false, recvKey_, box.first(12), box.subspan(12, box.size() - 28), box.last(16), ok);
    if (!ok) return std::nullopt;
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
    return handshakeLine({{"step", "hello"}, {"e_i_pub", Base64::encode(ephemeral_.publicX963())}, {"n_i", Base64::encode(nI_)}});
}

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
    veq::Bytes material = ephemeral_.publicX963();
    for (const auto* part : {&eMPub_, &nI_, &nM_}) material.insert(material.end(), part->begin(), part->end());
    digest_ = sha256(material);
    macVerified_ = macSigningKey && PhoneKey::verify(*macSigningKey, digest_, *sig);
    return true;
}

std::string PhoneHandshake::authLine(bool rawSignature) {
    const auto sig = rawSignature ? signingKey_.signRaw(digest_) : signingKey_.signDer(digest_);
    const auto secret = ephemeral_.sharedSecret(eMPub_);
    if (!secret.empty()) session_.emplace(secret, nI_, nM_);
    return handshakeLine({{"step", "auth"}, {"device_id", deviceId_}, {"sig", Base64::encode(sig)}});
}

TestPhone::TestPhone(std::string deviceId, PhoneKey signingKey) : handshake_(std::move(deviceId), std::move(signingKey)) {}

bool TestPhone::connectTcp(std::uint16_t port) {
    channel_ = PhoneChannel::tcp(port);
    return channel_ != nullptr;
}

bool TestPhone::connectWebSocket(std::uint16_t port) {
    channel_ = PhoneChannel::webSocket(port);
    return channel_ != nullptr;
}

std::optional<boost::json::object> TestPhone::readHandshake() {
    auto frame = channel_->readFrame(timeout);
    if (!frame || frame->type != 1) return std::nullopt;
    return VEQJson::parseObject(veq::textOf(frame->payload));
}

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

std::optional<boost::json::object> TestPhone::call(std::int64_t id, std::string_view method,
                                                   const boost::json::object& params) {
    if (!sendRequest(id, method, params)) return std::nullopt;
    return readResponse();
}

} // namespace veqtest
