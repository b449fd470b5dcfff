/*
 * Each constructor loads the file into two maps, one of phones by device id and one of nonces by
 * their text. A change edits a map and raises generation_ under lock_, lets the lock go, then
 * calls persist(), which copies both maps and hands their JSON to StoreFile. Queries copy what
 * they need under lock_ and do the decoding, sorting or clock reading after it. Only addPaired()
 * makes its answer depend on the write; the nonce methods go by the maps.
 */
#include "VEQTandrel/pairing/PairingStore.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/platform/SecureRandom.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace veq {

namespace {

// The file's content as plain lists, so that encoding and decoding run on copies without holding
// lock_.
struct FileModel {
    std::vector<PairedDevice> paired;
    std::vector<PendingPairNonce> nonces;
};

// Members beyond these four are ignored. The key stays Base64 text here and is not checked, so a
// malformed one surfaces only in lookupSigningKey().
std::optional<PairedDevice> decodeDevice(const boost::json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    auto deviceId = VEQJson::stringMember(object, "deviceId");
    auto key = VEQJson::stringMember(object, "signingPublicKey");
    auto name = VEQJson::stringMember(object, "displayName");
    const auto* pairedAt = object.if_contains("pairedAt");
    if (!deviceId || !key || !name || !pairedAt) return std::nullopt;
    auto seconds = VEQJson::wholeNumber(*pairedAt);
    if (!seconds) return std::nullopt;
    return PairedDevice{std::string(*deviceId), std::string(*key), std::string(*name), *seconds};
}

// An expiry in the past is accepted; such a nonce is loaded, counts as invalid, and goes at the
// next issuePairNonce().
std::optional<PendingPairNonce> decodeNonce(const boost::json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    auto nonce = VEQJson::stringMember(object, "nonce");
    const auto* expiresAt = object.if_contains("expiresAt");
    if (!nonce || !expiresAt) return std::nullopt;
    auto seconds = VEQJson::wholeNumber(*expiresAt);
    if (!seconds) return std::nullopt;
    return PendingPairNonce{std::string(*nonce), *seconds};
}

// Every listed member must be there with its type, else the whole file is rejected.
std::optional<FileModel> decode(std::string_view text) {
    auto root = VEQJson::parseObject(text);
    if (!root) return std::nullopt;
    const auto* paired = root->if_contains("paired");
    const auto* nonces = root->if_contains("nonces");
    // The null tests must come before is_array(), since if_contains gives a null pointer for an
    // absent member.
    if (!paired || !nonces || !paired->is_array() || !nonces->is_array()) return std::nullopt;
    FileModel model;
    for (const auto& element : paired->get_array()) {
        auto device = decodeDevice(element);
        if (!device) return std::nullopt;
        model.paired.push_back(std::move(*device));
    }
    for (const auto& element : nonces->get_array()) {
        auto nonce = decodeNonce(element);
        if (!nonce) return std::nullopt;
        model.nonces.push_back(std::move(*nonce));
    }
    return model;
}

// The member names must match those the decoders ask for; a renamed one would make the next start
// reject the whole file.
std::string encode(const FileModel& model) {
    boost::json::array paired;
    for (const auto& device : model.paired)
        paired.push_back(boost::json::object{{"deviceId", device.deviceId},
                                             {"signingPublicKey", device.signingPublicKey},
                                             {"displayName", device.displayName},
                                             {"pairedAt", device.pairedAt}});
    boost::json::array nonces;
    for (const auto& nonce : model.nonces)
        nonces.push_back(boost::json::object{{"nonce", nonce.nonce}, {"expiresAt", nonce.expiresAt}});
    return VEQJson::serialize(boost::json::object{{"paired", std::move(paired)}, {"nonces", std::move(nonces)}});
}
} // namespace

// clock_ is declared before file_ and so is already built when file_ takes it; the declaration
// order in the class must stay that way.
PairingStore::PairingStore() : random_(&platform::secureRandomBytes), file_(VEQPaths::file(kFileName), clock_) {
    load();
}

PairingStore::PairingStore(const std::filesystem::path& directory, platform::Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(random ? std::move(random) : RandomSource(&platform::secureRandomBytes)),
      file_(StoreFile::inDirectory(directory, kFileName), clock_) {
    load();
}

// generation_ stays 0, equal to StoreFile's written generation, so loading alone causes no write
// and the first change, number 1, does. When a file repeats an id or nonce, the last entry wins.
void PairingStore::load() {
    auto model = file_.load(decode);
    if (!model) return;
    std::lock_guard lock(lock_);
    for (auto& device : model->paired)
        paired_.insert_or_assign(device.deviceId, std::move(device));
    for (auto& nonce : model->nonces)
        pendingNonces_.insert_or_assign(nonce.nonce, std::move(nonce));
}

// StoreFile runs this callback while holding its write mutex, and lock_ is taken inside it.
// Callers must therefore release lock_ first: it is not recursive, and the reverse order could
// deadlock two threads.
bool PairingStore::persist() {
    return file_.persist([this] {
        FileModel model;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(lock_);
            // The number and the rows must come from the same locked section. A number newer than
            // its rows would let StoreFile skip a later snapshot that does hold the change.
            generation = generation_;
            for (const auto& [id, device] : paired_)
                model.paired.push_back(device);
            for (const auto& [text, nonce] : pendingNonces_)
                model.nonces.push_back(nonce);
        }
        return StoreFile::Snapshot{generation, encode(model)};
    });
}

std::optional<veq::Bytes> PairingStore::lookupSigningKey(std::string_view deviceId) const {
    std::string keyText;
    {
        std::lock_guard lock(lock_);
        auto found = paired_.find(deviceId);
        if (found == paired_.end()) return std::nullopt;
        // The text is copied because the entry may be replaced or erased as soon as the lock is
        // released.
        keyText = found->second.signingPublicKey;
    }
    return Base64::decode(keyText);
}

std::vector<PairedDevice> PairingStore::allPaired() const {
    std::vector<PairedDevice> devices;
    {
        std::lock_guard lock(lock_);
        devices.reserve(paired_.size());
        for (const auto& [id, device] : paired_)
            devices.push_back(device);
    }
    // The map yields phones in id order and the stable sort keeps that order for equal times: a at
    // 100, b and c at 200 come out as b, c, a.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt > b.pairedAt; });
    return devices;
}

bool PairingStore::addPaired(const std::string& deviceId, veq::ByteView signingPublicKey,
                             const std::string& displayName) {
    // Keeps the replaced entry for the way back; it stays empty when the phone is new, and undoing
    // then means erasing.
    std::optional<PairedDevice> previous;
    PairedDevice added{deviceId, Base64::encode(signingPublicKey), displayName, 0};
    {
        std::lock_guard lock(lock_);
        added.pairedAt = clock_.unixSeconds();
        if (auto found = paired_.find(deviceId); found != paired_.end()) previous = found->second;
        paired_.insert_or_assign(deviceId, added);
        ++generation_;
    }
    if (persist()) return true;
    // persist() ran without lock_, so the entry is looked up again and compared in full with what
    // was added before anything is undone.
    std::lock_guard lock(lock_);
    // Unless another change of this phone came in meanwhile, which then stands.
    if (auto found = paired_.find(deviceId); found != paired_.end() && found->second == added) {
        if (previous)
            found->second = std::move(*previous);
        else
            paired_.erase(found);
        // Undoing is a change too. If another thread's write already stored the added phone under
        // the earlier number, the restored table needs a higher one, or StoreFile would skip it.
        ++generation_;
    }
    return false;
}

std::size_t PairingStore::pairedCount() const {
    std::lock_guard lock(lock_);
    return paired_.size();
}

// The random bytes are drawn before lock_ is taken, so a failure leaves both the table and the
// file as they were.
std::optional<std::string> PairingStore::issuePairNonce() {
    veq::Bytes bytes(static_cast<std::size_t>(VEQ::pairNonceBytes));
    if (!random_(bytes)) {
        VEQDebug::log("生成配对 nonce 失败：系统安全随机数不可用");
        return std::nullopt;
    }
    auto text = Base64::encode(bytes);
    const auto expiresAt = UnixTime::wholeSeconds(clock_.unixTime() + VEQ::pairTtlSeconds);
    {
        std::lock_guard lock(lock_);
        const auto now = clock_.unixSeconds();
        // Uses the exact opposite of the validity test, so no nonce that is still valid is
        // dropped: with expiresAt 100 it stays at second 99 and goes at 100.
        std::erase_if(pendingNonces_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
        pendingNonces_.insert_or_assign(text, PendingPairNonce{text, expiresAt});
        ++generation_;
    }
    // The result is not looked at: the nonce is already in the table and can be consumed from
    // there even if the write fails.
    persist();
    return text;
}

// An expired nonce may still be in the table, so finding it is not enough and the time decides.
bool PairingStore::isNonceValid(std::string_view nonce) const {
    std::int64_t expiresAt = 0;
    {
        std::lock_guard lock(lock_);
        auto found = pendingNonces_.find(nonce);
        if (found == pendingNonces_.end()) return false;
        expiresAt = found->second.expiresAt;
    }
    return clock_.unixSeconds() < expiresAt;
}

// Being absent and being expired are different answers: with expiresAt 100, a clock at 97 gives 3
// and one at 102 gives -2, while an unknown nonce gives no value.
std::optional<double> PairingStore::nonceSecondsLeft(std::string_view nonce) const {
    std::int64_t expiresAt = 0;
    {
        std::lock_guard lock(lock_);
        auto found = pendingNonces_.find(nonce);
        if (found == pendingNonces_.end()) return std::nullopt;
        expiresAt = found->second.expiresAt;
    }
    return static_cast<double>(expiresAt) - clock_.unixTime();
}

// Finding and erasing share one locked section, so of two threads presenting the same nonce only
// one finds it. An expired nonce is erased as well, though the answer is then false.
bool PairingStore::consumePairNonce(std::string_view nonce) {
    std::int64_t expiresAt = 0;
    {
        std::lock_guard lock(lock_);
        auto found = pendingNonces_.find(nonce);
        if (found == pendingNonces_.end()) return false;
        expiresAt = found->second.expiresAt;
        pendingNonces_.erase(found);
        ++generation_;
    }
    persist();
    // The clock is read after the write, so a nonce that runs out while the file is being written
    // is refused.
    return clock_.unixSeconds() < expiresAt;
}

} // namespace veq
