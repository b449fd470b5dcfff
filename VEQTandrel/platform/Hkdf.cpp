/*
 * Derives key bytes with OpenSSL's HKDF by describing the inputs in a parameter list and running
 * one derive call. The fetched algorithm is shared by all calls, while each call makes its own
 * context, so no derivation state passes between them.
 */
#include "VEQTandrel/platform/Hkdf.h"

#include "VEQTandrel/platform/OpenSslHandles.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

namespace veq {

namespace platform {

namespace {

void* mutableBytes(std::span<const std::uint8_t> bytes) {
    // OSSL_PARAM takes non-const pointers but only reads input parameters.
    return const_cast<std::uint8_t*>(bytes.data());
}

} // namespace

std::optional<std::vector<std::uint8_t>> hkdfSha256(std::span<const std::uint8_t> inputKeyMaterial,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::size_t outputLength) {
    // Fetched once, on the first call; a failed fetch is kept too, so later calls also return
    // absent.
    static const ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker; without a salt the marker lands at
    // index 3. The entries point at the callers' buffers, which must stay alive until the derive
    // call returns.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(inputKeyMaterial), inputKeyMaterial.size());
    // OpenSSL refuses an empty salt parameter; left out, HKDF uses the zero salt RFC 5869 defines.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    std::vector<std::uint8_t> out(outputLength);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // Errors left in this thread's queue could be mistaken for those of a later OpenSSL call.
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

} // namespace platform

} // namespace veq
