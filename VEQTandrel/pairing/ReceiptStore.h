#pragma once

#include "VEQTandrel/pairing/CommandReceipt.h"
#include "VEQTandrel/pairing/StoreFile.h"
#include "VEQTandrel/platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veq {

// The ledger of phone commands, one receipt per (device id, client message id), mirrored whole to
// cmd_receipt.json after every change. A repeated id pair is refused; commands started and never
// finished are marked unknown at start-up instead of being run again.
class ReceiptStore final {
public:
    static constexpr std::string_view kFileName = "cmd_receipt.json";

    // On cmd_receipt.json in the data directory.
    ReceiptStore();
    // On cmd_receipt.json in `directory` (created when missing, failure ignored).
    explicit ReceiptStore(const std::filesystem::path& directory, platform::Clock clock = {});

    ReceiptStore(const ReceiptStore&) = delete;
    ReceiptStore& operator=(const ReceiptStore&) = delete;

    std::optional<CommandReceipt> find(const std::string& deviceId, const std::string& clientMsgId) const;
    // True when a new receipt (accepted, not spawned) was recorded; false when the pair exists.
    bool begin(const std::string& deviceId, const std::string& clientMsgId, const std::string& sessionId,
               const std::string& kind);
    // The command's work has started: executing and spawned. A finished (terminal) receipt stays as
    // it is, so a late report cannot revive a command.
    void markSpawned(const std::string& deviceId, const std::string& clientMsgId);
    // Marks every spawned, unfinished receipt unknown ("CRASHED_BEFORE_FINISH"); returns how many.
    int reconcileOnStartup();

    const std::filesystem::path& filePath() const { return file_.path(); }

private:
    using Key = std::pair<std::string, std::string>;

    void load();
    void persist();
    bool update(const std::string& deviceId, const std::string& clientMsgId,
                const std::function<bool(CommandReceipt&)>& change);

    platform::Clock clock_;
    StoreFile file_;

    mutable std::mutex lock_; // guards receipts_ and the change counter
    std::map<Key, CommandReceipt, std::less<>> receipts_;
    std::uint64_t generation_ = 0;
};

} // namespace veq
