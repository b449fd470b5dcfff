#include "VEQTandrel/platform/P256PublicKey.h"

#include "VEQTandrel/platform/OpenSslHandles.h"

#include <openssl/err.h>

namespace veq {

namespace platform {

struct P256PublicKey::Impl {
    ossl::Pkey pkey;
};

std::optional<P256PublicKey> P256PublicKey::fromX963(std::span<const std::uint8_t> point) {
    // OpenSSL would also take compressed and hybrid forms; the protocol knows only this one.
    if (point.size() != ossl::kPointBytes || point[0] != 0x04) return std::nullopt;
    auto pkey = ossl::makeEcKey(point.data(), point.size(), nullptr);
    if (!pkey) return std::nullopt;
    auto impl = std::make_shared<Impl>();
    impl->pkey = std::move(pkey);
    return P256PublicKey(std::move(impl));
}

bool P256PublicKey::verifyDer(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const {
    if (signature.empty()) return false;
    ossl::MdCtx md(EVP_MD_CTX_new());
    // EVP_DigestVerify reports a malformed signature as a negative value, not 0: only 1 means valid.
    const bool valid = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->pkey.get()) == 1 &&
                       EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    ERR_clear_error();
    return valid;
}

bool P256PublicKey::verifyRaw(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const {
    auto der = EcdsaSignature::rawToDer(signature);
    return der && verifyDer(*der, data);
}

namespace EcdsaSignature {

std::optional<std::vector<std::uint8_t>> rawToDer(std::span<const std::uint8_t> raw) {
    if (raw.size() != 2 * ossl::kScalarBytes) return std::nullopt;
    ossl::EcdsaSig sig(ECDSA_SIG_new());
    constexpr int half = static_cast<int>(ossl::kScalarBytes);
    ossl::Bn r(BN_bin2bn(raw.data(), half, nullptr));
    ossl::Bn s(BN_bin2bn(raw.data() + half, half, nullptr));
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The signature owns both numbers now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    // Measured first, then written into a buffer of ours: no OpenSSL allocation to give back.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &cursor) != length) {
        ERR_clear_error();
        return std::nullopt;
    }
    return der;
}

std::optional<std::vector<std::uint8_t>> derToRaw(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!sig || cursor != der.data() + der.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::uint8_t> raw(2 * ossl::kScalarBytes);
    // r and s are padded to 32 bytes each; a value that does not fit is no P-256 signature.
    constexpr int half = static_cast<int>(ossl::kScalarBytes);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, half) != half) {
        ERR_clear_error();
        return std::nullopt;
    }
    return raw;
}

} // namespace EcdsaSignature

} // namespace platform

} // namespace veq
