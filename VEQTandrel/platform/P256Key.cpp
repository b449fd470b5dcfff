#include "VEQTandrel/platform/P256Key.h"

#include "VEQTandrel/platform/OpenSslHandles.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace veq {

namespace platform {

struct P256PrivateKey::Impl {
    ossl::Pkey pkey;
    std::vector<std::uint8_t> publicX963;
};

namespace {

std::optional<std::vector<std::uint8_t>> exportPublicPoint(EVP_PKEY* pkey) {
    std::vector<std::uint8_t> point(ossl::kPointBytes);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != ossl::kPointBytes || point[0] != 0x04) {
        ERR_clear_error();
        return std::nullopt;
    }
    return point;
}

// Building the curve's group costs more than the scalar multiplication below; it is built once and
// only ever read afterwards, which OpenSSL allows from any number of threads.
const EC_GROUP* p256Group() {
    static const ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return group.get();
}

std::optional<P256PrivateKey> wrap(ossl::Pkey pkey) {
    auto point = exportPublicPoint(pkey.get());
    if (!point) return std::nullopt;
    auto impl = std::make_shared<P256PrivateKey::Impl>();
    impl->pkey = std::move(pkey);
    impl->publicX963 = std::move(*point);
    return P256PrivateKey(std::move(impl));
}

} // namespace

std::optional<P256PrivateKey> P256PrivateKey::generate() {
    ossl::Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ossl::kCurveName));
    if (!pkey) {
        ERR_clear_error();
        return std::nullopt;
    }
    return wrap(std::move(pkey));
}

std::optional<P256PrivateKey> P256PrivateKey::fromRawScalar(std::span<const std::uint8_t> raw) {
    if (raw.size() != ossl::kScalarBytes) return std::nullopt;
    const EC_GROUP* group = p256Group();
    ossl::BnCtx bnCtx(BN_CTX_new());
    ossl::Bn d(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
    if (!group || !bnCtx || !d) {
        ERR_clear_error();
        return std::nullopt;
    }
    // OpenSSL imports a scalar outside [1, n) without complaint, so the range is checked here.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return std::nullopt;
    // A key imported from its scalar alone has no public point; compute Q = d·G and import both.
    ossl::EcPoint q(EC_POINT_new(group));
    unsigned char point[ossl::kPointBytes];
    if (!q || EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
        EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, bnCtx.get()) !=
            sizeof point) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto pkey = ossl::makeEcKey(point, sizeof point, d.get());
    if (!pkey) return std::nullopt;
    return wrap(std::move(pkey));
}

std::vector<std::uint8_t> P256PrivateKey::rawScalar() const {
    std::vector<std::uint8_t> out(ossl::kScalarBytes);
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(impl_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
        ERR_clear_error();
        return {};
    }
    ossl::Bn owned(d);
    // About one scalar in 256 has a leading zero byte; the stored form is always 32 bytes.
    if (BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) return {};
    return out;
}

std::vector<std::uint8_t> P256PrivateKey::publicKeyX963() const { return impl_->publicX963; }

std::optional<std::vector<std::uint8_t>> P256PrivateKey::signDer(std::span<const std::uint8_t> data) const {
    ossl::MdCtx md(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(md.get(), signature.data(), &length, data.data(), data.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

std::optional<std::vector<std::uint8_t>> P256PrivateKey::sharedSecret(std::span<const std::uint8_t> peerX963) const {
    if (peerX963.size() != ossl::kPointBytes || peerX963[0] != 0x04) return std::nullopt;
    auto peer = ossl::makeEcKey(peerX963.data(), peerX963.size(), nullptr);
    if (!peer) return std::nullopt;
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
    std::vector<std::uint8_t> secret(ossl::kScalarBytes);
    std::size_t length = secret.size();
    // The full public-key check would add a second scalar multiplication (n·Q) that a curve of
    // cofactor 1 does not need: the point's decoding already proved it is on the curve.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return secret;
}

} // namespace platform

} // namespace veq
