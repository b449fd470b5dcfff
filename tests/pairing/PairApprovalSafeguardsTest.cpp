// What keeps an approval honest: a pairing that cannot be stored is refused rather than reported as
// done, and a device id that only looks like a paired phone's id is shown with a warning.

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/pairing/PairConfirmationText.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"

#include "support/StoreTestSupport.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace veq {

namespace {

using veqtest::LogCapture;
using veqtest::PhoneKey;
using veqtest::ScratchDir;
using Kind = PairRequestHandler::Decision::Kind;

// The signature is made with the same key that is sent and covers this nonce and id, so a request
// passes authentication even when its id is a lookalike.
boost::json::object signedRequest(const std::string& nonce, const std::string& deviceId, const PhoneKey& phone) {
    return {{"n", nonce},
            {"device_id", deviceId},
            {"sign_pub", Base64::encode(phone.publicX963())},
            {"sig", Base64::encode(phone.signDer(PairRequestHandler::authDigest(nonce, deviceId)))},
            {"name", "测试手机"}};
}

// Approves every request and keeps what it was shown.
class RecordingPresenter : public PairConfirmationPresenter {
public:
    // Answers at once, so the deadline and cancel signal play no part. An empty `shown` afterwards
    // means the handler never asked.
    bool confirm(const PairConfirmationRequest& request, const platform::Deadline&,
                 const platform::CancelSignal&) override {
        shown = request;
        return true;
    }
    std::optional<PairConfirmationRequest> shown;
};

// A data directory that stops accepting files: the directory is replaced by a file, which fails
// every write whoever the test runs as (root ignores permission bits).
void breakDirectory(const std::filesystem::path& directory) {
    std::filesystem::remove_all(directory);
    veqtest::writeFile(directory, "not a directory any more");
}

// The directory comes back empty. Whatever a test finds in it later was written by the store from
// memory, not left over from before.
void repairDirectory(const std::filesystem::path& directory) {
    std::filesystem::remove(directory);
    std::filesystem::create_directories(directory);
}

TEST(PairApprovalSafeguards, AnApprovalThatCannotBeStoredIsRefusedAndLeavesNoPairing) {
    const struct {
        const char* name;
        bool pairedBefore; // with another key, which must still be the one that counts afterwards
    } cases[] = {{"new phone", false}, {"phone that changes its key", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const auto data = scratch / "data";
        const auto oldKey = PhoneKey::generate();
        const auto phone = PhoneKey::generate();
        if (c.pairedBefore) {
            // Saved through a temporary store first, so the store under test loads the old pairing
            // from disk as it would after a restart.
            ASSERT_TRUE(PairingStore(data).addPaired("PHONE-1", oldKey.publicX963(), "旧手机"));
        }
        auto store = std::make_shared<PairingStore>(data);
        PairRequestHandler handler(store);
        // Stands in for a user who says yes, so the refusal below can only come from the failed
        // save.
        handler.setConfirmationOverride([](const std::string&) { return true; });
        // Issued while the directory still works, because issuing a nonce also writes the store to
        // disk.
        const auto nonce = store->issuePairNonce().value();
        breakDirectory(data);

        LogCapture log;
        const auto outcome = handler.handleRequest(signedRequest(nonce, "PHONE-1", phone));
        EXPECT_EQ(outcome.decision.kind, Kind::notStored);
        EXPECT_EQ(VEQJson::serialize(outcome.result), R"({"ok":false,"code":"NOT_STORED"})");
        const std::optional<veq::Bytes> before =
            c.pairedBefore ? std::optional(oldKey.publicX963()) : std::optional<veq::Bytes>();
        // The in-memory state must be rolled back too: PHONE-1 keeps its old key, or has none if
        // it was new. Keeping the new key would let the refused phone connect until the next
        // restart.
        EXPECT_EQ(store->lookupSigningKey("PHONE-1"), before) << "a refused phone must not complete a handshake";
        EXPECT_EQ(store->pairedCount(), c.pairedBefore ? 1u : 0u);
        EXPECT_TRUE(log.contains("写入失败 pairing.json"));
        EXPECT_TRUE(log.contains("配对未完成：无法保存 pairing.json，已拒绝 测试手机 的配对请求"));
        EXPECT_FALSE(log.contains("✅ 配对完成"));

        // Once the directory works again, the next change writes what is really paired.
        repairDirectory(data);
        // Issuing a nonce is used here only to trigger a save. The fresh store on the next line
        // then reads the file, proving that the refused key was not held back and written later.
        ASSERT_TRUE(store->issuePairNonce());
        EXPECT_EQ(PairingStore(data).lookupSigningKey("PHONE-1"), before);
    }
}

TEST(PairApprovalSafeguards, ADeviceIdThatOnlyLooksLikeAPairedOneGetsTheWarning) {
    // The two flags cover different cases. An exact id with another key is a key replacement,
    // while an id that differs only by invisible characters or a trailing space is a lookalike and
    // replaces nothing.
    const struct {
        const char* name;
        std::string deviceId;
        bool replacesKey;
        bool looksLikePairedId;
    } cases[] = {
        {"zero-width space", "PHONE-1\u200B", false, true},
        {"byte order mark", "\uFEFFPHONE-1", false, true},
        {"tag character", "PHONE-1\U000E0020", false, true},
        {"soft hyphen", "PHONE\u00AD-1", false, true},
        {"trailing space", "PHONE-1 ", false, true},
        {"the paired id itself with another key", "PHONE-1", true, false},
        {"another id", "PHONE-2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto store = std::make_shared<PairingStore>(scratch.path());
        // Paired under one generated key while the request is signed with another, which is what
        // turns the exact-id row into a key change.
        ASSERT_TRUE(store->addPaired("PHONE-1", PhoneKey::generate().publicX963(), "我的手机"));
        PairRequestHandler handler(store);
        // Shared with the handler, so the test can read afterwards what the user would have been
        // shown.
        auto presenter = std::make_shared<RecordingPresenter>();
        handler.setPresenter(presenter);

        LogCapture log;
        const auto outcome =
            handler.handleRequest(signedRequest(store->issuePairNonce().value(), c.deviceId, PhoneKey::generate()));
        // A lookalike id is not refused outright. The decision stays with the user, and this
        // presenter approves.
        EXPECT_EQ(outcome.decision.kind, Kind::allowed);
        ASSERT_TRUE(presenter->shown);
        EXPECT_EQ(presenter->shown->replacesKey, c.replacesKey);
        EXPECT_EQ(presenter->shown->looksLikePairedId, c.looksLikePairedId);
        const auto body = PairConfirmationText::body(*presenter->shown);
        // Comparing presence with the flag tests both directions: the warning must appear for
        // lookalikes and stay away for a key change or an unrelated id. The log line below follows
        // the same rule.
        EXPECT_EQ(body.find("看起来与一台已配对手机的 ID 相同") != std::string::npos, c.looksLikePairedId) << body;
        EXPECT_EQ(log.contains("的 ID 看起来与一台已配对设备相同，需用户确认"), c.looksLikePairedId);
    }
}

} // namespace

} // namespace veq
