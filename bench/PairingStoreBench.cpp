// What one change of the pairing store costs (a whole-file rewrite with fsync), by the number of
// paired phones, and what the pair-request handler costs to refuse a request before anyone is asked,
// the signature check included.
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"

#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace veq;

namespace {

struct Quiet {
    // VEQ_BENCH_LOG=1 keeps the handler's log lines on standard error.
    Quiet() {
        if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    }
} quiet;

veq::Bytes keyOf(std::uint8_t fill) {
    veq::Bytes key(65, fill);
    key[0] = 0x04;
    return key;
}

void IssueNonceWithPairedPhones(benchmark::State& state) {
    veqtest::ScratchDir dir;
    PairingStore store(dir.path());
    for (int i = 0; i < state.range(0); ++i)
        store.addPaired("PHONE-" + std::to_string(i), keyOf(1), "phone");
    for (auto _ : state) {
        auto nonce = store.issuePairNonce();
        store.consumePairNonce(*nonce);
    }
}
BENCHMARK(IssueNonceWithPairedPhones)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Refusals a stranger can make the handler compute over and over: a request signed properly for a
// nonce that was never issued (refused after the signature verifies), and one whose signature was
// made over another device id (refused when it does not). Both pay the real ECDSA verification.
void RefusedPairRequest(benchmark::State& state) {
    const bool forged = state.range(0) == 1;
    veqtest::ScratchDir dir;
    PairRequestHandler handler(std::make_shared<PairingStore>(dir.path()));
    const auto phone = veqtest::PhoneKey::generate();
    const std::string nonce = "q83vEjRWeJq7ze8BI0VniQ==";
    const auto signature = phone.signDer(PairRequestHandler::authDigest(nonce, forged ? "PHONE-2" : "PHONE-1"));
    const boost::json::object params{{"n", nonce},
                                     {"device_id", "PHONE-1"},
                                     {"sign_pub", Base64::encode(phone.publicX963())},
                                     {"sig", Base64::encode(signature)},
                                     // NOLINTNEXTLINE(misc-misleading-bidirectional): a hostile, unclosed override
                                     {"name", "iPhone\u202e 15 Pro"}};
    const auto* const expected = forged ? "BAD_SIGNATURE" : "NONCE_EXPIRED";
    for (auto _ : state) {
        auto outcome = handler.handleRequest(params);
        if (outcome.result.at("code") != expected) {
            state.SkipWithError("refused for another reason than the one measured");
            break;
        }
        benchmark::DoNotOptimize(outcome);
    }
    state.SetLabel(expected);
}
BENCHMARK(RefusedPairRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
