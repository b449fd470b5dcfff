// A phone's pair.request parameters and the text it sends for display: nothing may crash, hang or
// approve without the user.
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/pairing/PairingCode.h"
#include "VEQTandrel/pairing/PeerText.h"

#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <string>
#include <string_view>

using namespace veq;

namespace {

bool acceptAny(veq::ByteView, veq::ByteView, veq::ByteView) { return true; }

struct Fixture {
    Fixture() {
        store = std::make_shared<PairingStore>(directory.path(), veqtest::fixedClock(1700000000.0));
        // Every signature passes, so inputs reach the nonce, the store and the confirmation.
        handler = std::make_unique<PairRequestHandler>(store, &acceptAny);
        handler->setConfirmationOverride([](const std::string&) { return false; });
        nonce = store->issuePairNonce().value_or("");
    }
    veqtest::ScratchDir directory; // declared first, so removed after the store that writes into it
    std::shared_ptr<PairingStore> store;
    std::unique_ptr<PairRequestHandler> handler;
    std::string nonce;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PeerText::plain(text, PeerText::kMaxNameChars);
    PairingCode::parse(text);
    if (auto params = VEQJson::parseObject(text)) {
        // A nonce of "@" is replaced by the issued one, so that path is reachable.
        if (auto* n = params->if_contains("n"); n && n->is_string() && n->get_string() == "@")
            (*params)["n"] = fixture.nonce;
        const auto outcome = fixture.handler->handleRequest(*params);
        if (outcome.decision.kind == PairRequestHandler::Decision::Kind::allowed) std::abort(); // nobody approved
    }
    return 0;
}
