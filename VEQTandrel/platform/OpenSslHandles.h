#pragma once

// Owning handles for the OpenSSL objects the platform layer uses. Private to VEQTandrel/platform:
// no header outside this folder includes it, so OpenSSL types never reach the rest of the code.

#include "VEQTandrel/platform/OwnedHandle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

namespace veq {

namespace platform::ossl {

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = Owned<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bn = Owned<BIGNUM, BN_clear_free>;
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using EcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;

// The curve every key of the protocol lives on.
inline constexpr const char* kCurveName = "prime256v1";
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;

// An EVP_PKEY of the curve built from an uncompressed public point (and the private scalar when
// given); OpenSSL refuses points that are not on the curve. Null on any failure.
Pkey makeEcKey(const unsigned char* point, std::size_t pointLength, const BIGNUM* privateScalar);

} // namespace platform::ossl

} // namespace veq
