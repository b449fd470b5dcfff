#include "VEQTandrel/core/VEQKeyStore.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/P256PublicKey.h"
#include "VEQTandrel/platform/SecretServiceCredentialStore.h"
#include "VEQTandrel/platform/Sha256.h"

#include <cstdio>
#include <system_error>

namespace veq {

using platform::CredentialStore;
using veq::Result;

namespace {

constexpr std::size_t kRawKeyBytes = 32;
constexpr std::size_t kFingerprintBytes = 6;
// What happened, as it is on Linux: no Secret Service keyring took the key (none running, locked or
// silent), so it lives in its private file, which is read first from then on: a keyring that turns
// up later does not take it over, since a second copy of the identity is one more to leak.
constexpr std::string_view kFileWarning =
    "⚠️ 没有 Secret Service 密钥环应答，签名密钥已存到文件：";
constexpr std::string_view kPermissionWarning = "⚠️ 文件权限 "
                                                "0600（只有本用户可读写）；之后一直使用这个文件，密钥环可用后也不迁移";

VEQError corrupt(std::string_view where) {
    return VEQError::cryptoFailed("SIGNING_KEY_CORRUPT(" + std::string(where) + ")");
}
VEQError storageUnavailable(std::string_view reason) {
    return VEQError::cryptoFailed("KEY_STORAGE_UNAVAILABLE(" + std::string(reason) + ")");
}

} // namespace

VEQKeyStore& VEQKeyStore::shared() {
    static VEQKeyStore instance(std::nullopt);
    return instance;
}

VEQKeyStore::VEQKeyStore(std::optional<std::filesystem::path> directory,
                         std::shared_ptr<platform::CredentialStore> credentials)
    : credentials_(credentials ? std::move(credentials) : std::make_shared<platform::SecretServiceCredentialStore>()) {
    if (directory) {
        std::error_code ignored;
        std::filesystem::create_directories(*directory, ignored);
        dataDir_ = std::move(directory);
    }
}

VEQKeyStore::~VEQKeyStore() = default;

Result<std::filesystem::path> VEQKeyStore::fallbackKeyPath() {
    std::lock_guard guard(lock_);
    return fallbackKeyPathLocked();
}

Result<std::filesystem::path> VEQKeyStore::fallbackKeyPathLocked() {
    if (!fallbackKeyURL_) {
        if (dataDir_) {
            fallbackKeyURL_ = *dataDir_ / kFallbackFileName;
        } else {
            auto directory = VEQPaths::locateDataDirectory();
            if (!directory) return storageUnavailable(directory.error().detail());
            std::error_code ignored;
            std::filesystem::create_directories(*directory, ignored);
            fallbackKeyURL_ = *directory / kFallbackFileName;
        }
    }
    return *fallbackKeyURL_;
}

Result<platform::P256PrivateKey> VEQKeyStore::signingKey() {
    std::lock_guard guard(lock_);
    return loadOrCreateLocked();
}

Result<platform::P256PrivateKey> VEQKeyStore::readFallbackKeyLocked(bool& found) {
    using Kind = platform::RegularFileContent::Kind;
    const auto path = fallbackKeyPathLocked();
    if (!path) {
        found = true; // no key can be had, nor may one be made
        return path.error();
    }
    auto file = platform::readRegularFileContent(*path, kRawKeyBytes);
    found = file.kind != Kind::missing;
    switch (file.kind) {
    case Kind::ok:
        if (auto key = platform::P256PrivateKey::fromRawScalar(
                {reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()}))
            return *key;
        return corrupt("file");
    case Kind::tooLarge:
    case Kind::notRegular: return corrupt("file");
    // A key file that is there but cannot be read still holds the identity: going on would make a
    // second one.
    case Kind::unreadable: return storageUnavailable("signing.key unreadable");
    case Kind::missing: break;
    }
    return corrupt("file");
}

Result<platform::P256PrivateKey> VEQKeyStore::loadOrCreateLocked() {
    bool fileFound = false;
    auto fromFile = readFallbackKeyLocked(fileFound);
    if (fileFound) return fromFile;

    const auto stored = credentials_->read(keychainService, identityAccount);
    switch (stored.status) {
    case CredentialStore::Status::ok:
        if (auto key = platform::P256PrivateKey::fromRawScalar(stored.value)) return *key;
        return corrupt("keychain");
    // The store is there but did not answer: the key may well be in it, and a new one would
    // silently change this machine's identity.
    case CredentialStore::Status::failed: return storageUnavailable(stored.reason);
    case CredentialStore::Status::notFound:
    case CredentialStore::Status::unavailable: break;
    }

    auto created = platform::P256PrivateKey::generate();
    if (!created) return VEQError::cryptoFailed("KEY_GENERATION_FAILED");
    const auto raw = created->rawScalar();
    if (raw.size() != kRawKeyBytes) return VEQError::cryptoFailed("KEY_GENERATION_FAILED");

    if (stored.status == CredentialStore::Status::notFound) {
        const auto added = credentials_->add(keychainService, identityAccount, raw);
        if (added.status == CredentialStore::Status::ok) return *created;
        if (added.status != CredentialStore::Status::unavailable) return storageUnavailable(added.reason);
    }

    const auto path = fallbackKeyPathLocked().value(); // the read above found it
    const auto written = platform::writeFileAtomically(path, raw, platform::ReplacePolicy::keepExisting);
    if (!written) {
        VEQDebug::log(std::string(kFileWarning) + path.string());
        VEQDebug::log(std::string(kPermissionWarning));
        return *created;
    }
    // Another process stored its key first: that one is the identity, ours is dropped.
    if (written == std::errc::file_exists) {
        auto existing = readFallbackKeyLocked(fileFound);
        if (fileFound) return existing;
    }
    return storageUnavailable("Keychain 与文件均失败");
}

Result<veq::Bytes> VEQKeyStore::signingPublicKeyData() {
    auto key = signingKey();
    if (!key) return key.error();
    return key->publicKeyX963();
}

Result<std::string> VEQKeyStore::signingFingerprint() {
    auto publicKey = signingPublicKeyData();
    if (!publicKey) return publicKey.error();
    const auto digest = platform::sha256(*publicKey);
    std::string text;
    for (std::size_t i = 0; i < kFingerprintBytes; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        if (i) text += ' ';
        text += pair;
    }
    return text;
}

Result<veq::Bytes> VEQKeyStore::sign(veq::ByteView data) {
    auto key = signingKey();
    if (!key) return key.error();
    auto signature = key->signDer(data);
    if (!signature) return VEQError::cryptoFailed("SIGN_FAILED");
    return std::move(*signature);
}

Result<platform::P256PrivateKey> VEQKeyStore::makeEphemeralKey() {
    if (auto key = platform::P256PrivateKey::generate()) return *key;
    return VEQError::cryptoFailed("KEY_GENERATION_FAILED");
}

bool VEQKeyStore::verify(veq::ByteView signature, veq::ByteView data, veq::ByteView peerPublicKeyX963) {
    const auto peer = platform::P256PublicKey::fromX963(peerPublicKeyX963);
    if (!peer) return false;
    return peer->verifyDer(signature, data) || peer->verifyRaw(signature, data);
}

} // namespace veq
