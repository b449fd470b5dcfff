#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/platform/P256Key.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veq {

namespace platform {
class CredentialStore;
}

// The machine's long-term P-256 signing identity: loaded from the fallback file signing.key when it
// exists, else from the credential store (Secret Service), else created and stored there (or in the
// fallback file when the store refuses it). A stored key is never replaced.
class VEQKeyStore {
public:
    static constexpr std::string_view keychainService = "com.veq.tandrel.identity";
    static constexpr std::string_view identityAccount = "signing.sk.v1";
    static constexpr std::string_view kFallbackFileName = "signing.key";

    // The process-wide instance over the data directory and the session's Secret Service.
    static VEQKeyStore& shared();

    // An instance whose fallback file lies in `directory` (created when missing); without a
    // directory the file is signing.key in the data directory, resolved on first use. Without a
    // credential store the session's Secret Service is used.
    explicit VEQKeyStore(std::optional<std::filesystem::path> directory,
                         std::shared_ptr<platform::CredentialStore> credentials = nullptr);
    ~VEQKeyStore();

    veq::Result<platform::P256PrivateKey> signingKey();
    veq::Result<veq::Bytes> signingPublicKeyData();
    // First 6 bytes of SHA-256 over the public key, "%02X" each, joined by single spaces.
    veq::Result<std::string> signingFingerprint();
    // DER ECDSA signature over SHA-256 of `data`.
    veq::Result<veq::Bytes> sign(veq::ByteView data);

    // A fresh key-agreement key, never stored.
    static veq::Result<platform::P256PrivateKey> makeEphemeralKey();
    // DER or raw 64-byte r||s signature over SHA-256 of `data`; never throws.
    static bool verify(veq::ByteView signature, veq::ByteView data, veq::ByteView peerPublicKeyX963);

    // The fallback key file: signing.key in the given directory, else in the data directory (an
    // error when there is none).
    veq::Result<std::filesystem::path> fallbackKeyPath();

private:
    veq::Result<platform::P256PrivateKey> loadOrCreateLocked();
    veq::Result<platform::P256PrivateKey> readFallbackKeyLocked(bool& found);
    veq::Result<std::filesystem::path> fallbackKeyPathLocked();

    std::mutex lock_;
    std::optional<std::filesystem::path> dataDir_;
    std::optional<std::filesystem::path> fallbackKeyURL_;
    std::shared_ptr<platform::CredentialStore> credentials_;
};

} // namespace veq
