#pragma once

// Owning handles for the OpenSSL objects the platform layer uses. Private to VEQTandrel/platform:
// no header outside this folder includes it, so OpenSSL types never reach the rest of the code.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <memory>

namespace veq {

namespace platform::ossl {

template <auto Free> struct Deleter {
    template <class T> void operator()(T* p) const { Free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The curve every key of the protocol lives on.
inline constexpr const char* kCurveName = "prime256v1";
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;

// An EVP_PKEY of the curve built from an uncompressed public point (and the private scalar when
// given); OpenSSL refuses points that are not on the curve. Null on any failure.
Pkey makeEcKey(const unsigned char* point, std::size_t pointLength, const BIGNUM* privateScalar);

} // namespace platform::ossl

} // namespace veq
