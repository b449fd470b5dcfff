/*
 * Each command's receipt lives in a map keyed by device id and message id, filled from the file by
 * the constructors. begin() records a command as accepted, markSpawned() moves it to executing
 * through update(), and reconcileOnStartup() closes what an earlier run left spawned. Each of them
 * edits the map and raises generation_ under lock_, then releases it before persist() copies the
 * map and passes it to StoreFile.
 */
#include "VEQTandrel/pairing/ReceiptStore.h"

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQPaths.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

namespace veq {

namespace {

// Stored in the receipt's error member, so it ends up in the file.
constexpr std::string_view kCrashedBeforeFinish = "CRASHED_BEFORE_FINISH";

// All nine members are required, even an empty error text; extra ones are ignored.
std::optional<CommandReceipt> decodeReceipt(const boost::json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    auto deviceId = VEQJson::stringMember(object, "deviceId");
    auto clientMsgId = VEQJson::stringMember(object, "clientMsgId");
    auto sessionId = VEQJson::stringMember(object, "sessionId");
    auto kind = VEQJson::stringMember(object, "kind");
    auto stateText = VEQJson::stringMember(object, "state");
    auto error = VEQJson::stringMember(object, "error");
    const auto* spawned = object.if_contains("spawned");
    const auto* createdAt = object.if_contains("createdAt");
    const auto* updatedAt = object.if_contains("updatedAt");
    // The three pointers are tested before is_bool() and the later dereferences, so an absent
    // member ends here.
    if (!deviceId || !clientMsgId || !sessionId || !kind || !stateText || !error || !spawned || !createdAt ||
        !updatedAt || !spawned->is_bool())
        return std::nullopt;
    auto state = ReceiptStates::fromText(*stateText);
    auto created = VEQJson::wholeNumber(*createdAt);
    auto updated = VEQJson::wholeNumber(*updatedAt);
    // A state name outside the ReceiptStates table fails the receipt just as a missing member
    // does.
    if (!state || !created || !updated) return std::nullopt;
    // Filled by position, here and in begin(), so reordering the members of CommandReceipt means
    // changing both places.
    return CommandReceipt{std::string(*deviceId),
                          std::string(*clientMsgId),
                          std::string(*sessionId),
                          std::string(*kind),
                          *state,
                          spawned->get_bool(),
                          *created,
                          *updated,
                          std::string(*error)};
}

// Every receipt must be complete and well typed, else the whole file is rejected.
std::optional<std::vector<CommandReceipt>> decode(std::string_view text) {
    auto root = VEQJson::parse(text);
    // The top level is a bare array, and an empty one is a valid ledger with no receipts, not a
    // damaged file.
    if (!root || !root->is_array()) return std::nullopt;
    std::vector<CommandReceipt> receipts;
    for (const auto& element : root->get_array()) {
        auto receipt = decodeReceipt(element);
        if (!receipt) return std::nullopt;
        receipts.push_back(std::move(*receipt));
    }
    return receipts;
}

// Must write the same member names and types that decodeReceipt() demands, or the next start would
// reject the whole ledger.
std::string encode(const std::vector<CommandReceipt>& receipts) {
    boost::json::array array;
    for (const auto& r : receipts)
        array.push_back(boost::json::object{{"deviceId", r.deviceId},
                                            {"clientMsgId", r.clientMsgId},
                                            {"sessionId", r.sessionId},
                                            {"kind", r.kind},
                                            {"state", ReceiptStates::text(r.state)},
                                            {"spawned", r.spawned},
                                            {"createdAt", r.createdAt},
                                            {"updatedAt", r.updatedAt},
                                            {"error", r.error}});
    return VEQJson::serialize(array);
}
} // namespace

// file_ receives clock_, which works because clock_ is declared first and is therefore built
// first.
ReceiptStore::ReceiptStore() : file_(VEQPaths::file(kFileName), clock_) { load(); }

ReceiptStore::ReceiptStore(const std::filesystem::path& directory, platform::Clock clock)
    : clock_(std::move(clock)), file_(StoreFile::inDirectory(directory, kFileName), clock_) {
    load();
}

void ReceiptStore::load() {
    auto receipts = file_.load(decode);
    if (!receipts) return;
    std::lock_guard lock(lock_);
    for (auto& receipt : *receipts) {
        // The key copies both ids before the receipt is moved from; building it afterwards would
        // read emptied strings.
        Key key{receipt.deviceId, receipt.clientMsgId};
        receipts_.insert_or_assign(std::move(key), std::move(receipt));
    }
}

// Whether the write succeeded is not passed on, so a failure leaves the change in memory, and the
// next change tries again with the whole ledger. Call it without lock_, which the callback takes
// while StoreFile holds its write mutex.
void ReceiptStore::persist() {
    file_.persist([this] {
        std::vector<CommandReceipt> receipts;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(lock_);
            generation = generation_;
            receipts.reserve(receipts_.size());
            for (const auto& [key, receipt] : receipts_)
                receipts.push_back(receipt);
        }
        return StoreFile::Snapshot{generation, encode(receipts)};
    });
}

// Gives a copy, so the caller sees the receipt as it was at this moment and not later updates.
std::optional<CommandReceipt> ReceiptStore::find(const std::string& deviceId, const std::string& clientMsgId) const {
    std::lock_guard lock(lock_);
    auto found = receipts_.find(Key{deviceId, clientMsgId});
    if (found == receipts_.end()) return std::nullopt;
    return found->second;
}

bool ReceiptStore::begin(const std::string& deviceId, const std::string& clientMsgId, const std::string& sessionId,
                         const std::string& kind) {
    {
        std::lock_guard lock(lock_);
        Key key{deviceId, clientMsgId};
        // Testing and inserting under one lock means that when two threads bring the same pair,
        // exactly one gets true. The state of the existing receipt does not matter: a failed
        // command's id pair is refused too.
        if (receipts_.contains(key)) return false;
        const auto now = clock_.unixSeconds();
        receipts_.emplace(std::move(key), CommandReceipt{deviceId, clientMsgId, sessionId, kind, ReceiptState::accepted,
                                                         false, now, now, ""});
        ++generation_;
    }
    persist();
    return true;
}

// False means either that no such receipt exists or that the change declined. The change runs
// under lock_, so it must not call back into this store.
bool ReceiptStore::update(const std::string& deviceId, const std::string& clientMsgId,
                          const std::function<bool(CommandReceipt&)>& change) {
    {
        std::lock_guard lock(lock_);
        auto found = receipts_.find(Key{deviceId, clientMsgId});
        if (found == receipts_.end()) return false;
        // The change works on a copy, so one that alters members and then declines, or throws,
        // leaves the stored receipt untouched.
        CommandReceipt receipt = found->second;
        if (!change(receipt)) return false;
        receipt.updatedAt = clock_.unixSeconds();
        found->second = std::move(receipt);
        ++generation_;
    }
    persist();
    return true;
}

void ReceiptStore::markSpawned(const std::string& deviceId, const std::string& clientMsgId) {
    update(deviceId, clientMsgId, [](CommandReceipt& receipt) {
        // Declining here also skips the new updatedAt and the write. A receipt already executing
        // passes, so a repeated call only refreshes its time.
        if (ReceiptStates::isTerminal(receipt.state)) return false;
        receipt.state = ReceiptState::executing;
        receipt.spawned = true;
        return true;
    });
}

// Must run before this process marks commands as spawned, since a running command looks the same
// here as one that was cut off.
int ReceiptStore::reconcileOnStartup() {
    int changed = 0;
    {
        std::lock_guard lock(lock_);
        const auto now = clock_.unixSeconds();
        for (auto& [key, receipt] : receipts_) {
            // Given an accepted receipt not yet spawned, an executing one that is spawned and a
            // done one, only the second changes and the result is 1.
            if (!receipt.spawned || ReceiptStates::isTerminal(receipt.state)) continue;
            receipt.state = ReceiptState::unknown;
            receipt.error = std::string(kCrashedBeforeFinish);
            receipt.updatedAt = now;
            ++changed;
        }
        // One step covers the whole batch, because all the edits become visible together when the
        // lock is released and go out in one snapshot.
        if (changed > 0) ++generation_;
    }
    if (changed > 0) persist();
    return changed;
}

} // namespace veq
