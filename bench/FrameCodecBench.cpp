// Frame encode + Base64 and the reverse for a 1 MiB payload, against a plain memcpy of the same bytes.
#include "VEQTandrel/core/VEQFrameCodec.h"

#include "BenchRatio.h"

#include <cstring>

using namespace veq;

namespace {

// Three bytes short of 1 MiB, which is 1,048,576.
constexpr std::size_t kPayload = 1048573; // the largest payload a frame may carry

veq::Bytes payload() {
    veq::Bytes bytes(kPayload);
    // 131 is odd, so each run of 256 bytes holds every byte value once: 7, 138, 13 and so on, the
    // sum wrapping at 256.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

void BM_Memcpy(benchmark::State& state) {
    const auto source = payload();
    // Allocated once outside the loop, so the baseline is the copy alone.
    veq::Bytes target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_EncodeBase64(benchmark::State& state) {
    const VEQFrame frame(VEQ::frameBinary, payload());
    for (auto _ : state) {
        auto line = VEQFrameCodec::encodeBase64(frame);
        benchmark::DoNotOptimize(line);
    }
    // Counts payload bytes, not the longer Base64 text, so the rates of all three benchmarks
    // compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_DecodeBase64(benchmark::State& state) {
    // Encoded once before timing, so the loop measures decoding only.
    const auto line = VEQFrameCodec::encodeBase64(VEQFrame(VEQ::frameBinary, payload())).value();
    for (auto _ : state) {
        auto frames = VEQFrameCodec::decodeBase64(line);
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

} // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_EncodeBase64);
BENCHMARK(BM_DecodeBase64);

int main(int argc, char** argv) {
    return benchratio::runAndReport(argc, argv,
                                    {{"frame encode+Base64 (1 MiB) vs memcpy", "BM_EncodeBase64", "BM_Memcpy"},
                                     {"Base64 decode+frame decode (1 MiB) vs memcpy", "BM_DecodeBase64", "BM_Memcpy"}});
}
