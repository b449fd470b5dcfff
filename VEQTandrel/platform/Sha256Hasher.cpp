/*
 * Streams data through an OpenSSL digest context, with one sticky failure flag deciding whether a
 * digest may still come out. The constructor prepares the context, update feeds it and finish
 * closes it. The descriptor variant drives the same three steps from a read loop.
 */
#include "VEQTandrel/platform/Sha256Hasher.h"

#include "VEQTandrel/platform/OpenSslHandles.h"

#include <openssl/err.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace veq {

namespace platform {

struct Sha256Hasher::Impl {
    ossl::MdCtx ctx{EVP_MD_CTX_new()};
    // Once set it is never cleared, so later calls return before touching a context that may be
    // null or half updated.
    bool failed = false;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        impl_->failed = true;
        ERR_clear_error();
    }
}

Sha256Hasher::~Sha256Hasher() = default;

bool Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (impl_->failed) return false;
    // An empty span skips OpenSSL, as its data pointer may be null, and still counts as success.
    if (!bytes.empty() && EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
        impl_->failed = true;
        ERR_clear_error();
    }
    return !impl_->failed;
}

std::optional<Sha256Hasher::Digest> Sha256Hasher::finish() {
    if (impl_->failed) return std::nullopt;
    Digest digest{};
    unsigned int length = 0;
    // Set before the final call, so a second finish or a late update is refused whether or not
    // this one succeeds.
    impl_->failed = true; // a context is finished once
    if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return digest;
}

std::optional<Sha256Hasher::Digest> Sha256Hasher::ofFileDescriptor(int fd) {
    constexpr std::size_t kChunkBytes = 64 * 1024;
    std::vector<std::uint8_t> chunk(kChunkBytes);
    Sha256Hasher hasher;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            // A signal arriving before any data was read is no error; the same read is tried
            // again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (!hasher.update({chunk.data(), static_cast<std::size_t>(n)})) return std::nullopt;
    }
    return hasher.finish();
}

} // namespace platform

} // namespace veq
