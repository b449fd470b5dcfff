// What one change of the pairing store costs (a whole-file rewrite with fsync), by the number of
// paired phones, and what the pair-request handler's checks cost before anyone is asked.
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace veq;

namespace {

std::filesystem::path scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veq-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

veq::Bytes keyOf(std::uint8_t fill) {
    veq::Bytes key(65, fill);
    key[0] = 0x04;
    return key;
}

void IssueNonceWithPairedPhones(benchmark::State& state) {
    const auto dir = scratch();
    {
        PairingStore store(dir);
        for (int i = 0; i < state.range(0); ++i)
            store.addPaired("PHONE-" + std::to_string(i), keyOf(1), "phone");
        for (auto _ : state) {
            auto nonce = store.issuePairNonce();
            store.consumePairNonce(*nonce);
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(IssueNonceWithPairedPhones)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

bool acceptAny(veq::ByteView, veq::ByteView, veq::ByteView) { return true; }

void RefusedRequestWithAnUnknownNonce(benchmark::State& state) {
    const auto dir = scratch();
    {
        PairRequestHandler handler(std::make_shared<PairingStore>(dir), &acceptAny);
        const boost::json::object params{{"n", "q83vEjRWeJq7ze8BI0VniQ=="},
                                         {"device_id", "PHONE-1"},
                                         {"sign_pub", Base64::encode(keyOf(1))},
                                         {"sig", Base64::encode(veq::Bytes(72, 1))},
                                         {"name", "iPhone\u202e 15 Pro"}};
        for (auto _ : state)
            benchmark::DoNotOptimize(handler.handleRequest(params));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(RefusedRequestWithAnUnknownNonce)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
