#include "VEQTandrel/platform/OpenSslHandles.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace veq {

namespace platform::ossl {

namespace {

// The curve's parameters alone, for new public keys to copy: far cheaper than building the group
// from its name for every key.
EVP_PKEY* curveParameters() {
    static const Pkey parameters = [] {
        EVP_PKEY* raw = nullptr;
        char group[] = "prime256v1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) != 1)
            ERR_clear_error();
        return Pkey(raw);
    }();
    return parameters.get();
}

Pkey makePublicKey(const unsigned char* point, std::size_t pointLength) {
    Pkey key(EVP_PKEY_new());
    // Decoding the point checks that it lies on the curve; P-256 has cofactor 1, so that is all a
    // peer's key needs.
    if (!key || !curveParameters() || EVP_PKEY_copy_parameters(key.get(), curveParameters()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(key.get(), point, pointLength) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

} // namespace

Pkey makeEcKey(const unsigned char* point, std::size_t pointLength, const BIGNUM* privateScalar) {
    if (!privateScalar) return makePublicKey(point, pointLength);
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, pointLength) ||
        (privateScalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar)))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, privateScalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return Pkey(raw);
}

} // namespace platform::ossl

} // namespace veq
