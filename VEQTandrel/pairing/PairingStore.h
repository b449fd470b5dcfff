#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/pairing/PairedDevice.h"
#include "VEQTandrel/pairing/PendingPairNonce.h"
#include "VEQTandrel/pairing/StoreFile.h"
#include "VEQTandrel/platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// The paired phones and the issued pairing nonces, kept in memory and mirrored whole to
// pairing.json after every change. Safe to call from any thread.
class PairingStore final {
public:
    static constexpr std::string_view kFileName = "pairing.json";

    // Fills its buffer with secure random bytes; false when none can be had.
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

    // On pairing.json in the data directory.
    PairingStore();
    // On pairing.json in `directory` (created when missing, failure ignored). An empty random source
    // means the system's.
    explicit PairingStore(const std::filesystem::path& directory, platform::Clock clock = {}, RandomSource random = {});

    PairingStore(const PairingStore&) = delete;
    PairingStore& operator=(const PairingStore&) = delete;

    // The paired phone's public signing key; absent when not paired or its stored text is no Base64.
    std::optional<veq::Bytes> lookupSigningKey(std::string_view deviceId) const;
    // Every paired phone, the most recently stored first.
    std::vector<PairedDevice> allPaired() const;
    // Adds the phone or replaces its entry (key, name, time), then writes the file. When the file
    // cannot be written the change is taken back (a phone kept only in memory would be forgotten at
    // the next start) and the answer is false.
    bool addPaired(const std::string& deviceId, veq::ByteView signingPublicKey, const std::string& displayName);
    std::size_t pairedCount() const;

    // A fresh nonce valid for VEQ::pairTtlSeconds (expired ones are pruned first), written to the
    // file; absent when no secure random bytes can be had.
    std::optional<std::string> issuePairNonce();
    // Pending and not yet expired; changes nothing.
    bool isNonceValid(std::string_view nonce) const;
    // Seconds left before a pending nonce expires (zero or less once expired); absent when not pending.
    std::optional<double> nonceSecondsLeft(std::string_view nonce) const;
    // Removes the nonce; true only when it was pending and unexpired.
    bool consumePairNonce(std::string_view nonce);

    const std::filesystem::path& filePath() const { return file_.path(); }
    // What this store reads time from; those who decide about its nonces read the same.
    const platform::Clock& clock() const { return clock_; }

private:
    void load();
    bool persist();

    platform::Clock clock_;
    RandomSource random_;
    StoreFile file_;

    mutable std::mutex lock_; // guards the two tables and the change counter
    std::map<std::string, PairedDevice, std::less<>> paired_;
    std::map<std::string, PendingPairNonce, std::less<>> pendingNonces_;
    std::uint64_t generation_ = 0;
};

} // namespace veq
