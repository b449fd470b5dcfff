// What keeps an approval honest: a device id that only looks like a paired phone's id is shown with
// a warning.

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
    bool confirm(const PairConfirmationRequest& request, std::chrono::steady_clock::time_point,
                 const platform::CancelSignal&) override {
        shown = request;
        return true;
    }
    std::optional<PairConfirmationRequest> shown;
};

TEST(PairApprovalSafeguards, ADeviceIdThatOnlyLooksLikeAPairedOneGetsTheWarning) {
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
        ASSERT_TRUE(store->addPaired("PHONE-1", PhoneKey::generate().publicX963(), "我的手机"));
        PairRequestHandler handler(store);
        auto presenter = std::make_shared<RecordingPresenter>();
        handler.setPresenter(presenter);

        LogCapture log;
        const auto outcome =
            handler.handleRequest(signedRequest(store->issuePairNonce().value(), c.deviceId, PhoneKey::generate()));
        EXPECT_EQ(outcome.decision.kind, Kind::allowed);
        ASSERT_TRUE(presenter->shown);
        EXPECT_EQ(presenter->shown->replacesKey, c.replacesKey);
        EXPECT_EQ(presenter->shown->looksLikePairedId, c.looksLikePairedId);
        const auto body = PairConfirmationText::body(*presenter->shown);
        EXPECT_EQ(body.find("看起来与一台已配对手机的 ID 相同") != std::string::npos, c.looksLikePairedId) << body;
        EXPECT_EQ(log.contains("的 ID 看起来与一台已配对设备相同，需用户确认"), c.looksLikePairedId);
    }
}

} // namespace

} // namespace veq
