// An authenticated phone's ping round trips while peers from 4 addresses flood the server with
// hellos, against the same pings with no flood: the median and the worst round trip, as counters.
// Each flooding peer connects, sends lines of 500 hellos for as long as the server takes them without
// reading an answer, and connects again at once when it is closed; 8 peers per address, 32 in all.

#include "VEQTandrel/core/VEQDebug.h"

#include "tests/server/RawSockets.h"
#include "tests/server/ServerHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace veq;
using namespace veq::veqtest;

struct Quiet {
    // VEQ_BENCH_LOG=1 keeps the server log on standard error.
    Quiet() {
        if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    }
} quiet;

constexpr int kAddresses = 4;
constexpr int kPeersPerAddress = 8;
constexpr int kHellosPerLine = 500;

std::string helloFloodLine() {
    PhoneHandshake phone("FLOOD", PhoneKey::generate());
    return concatenatedFrames(phone, kHellosPerLine) + "\n";
}

class HelloFlood {
public:
    HelloFlood(std::uint16_t port, const std::string& line) {
        for (int a = 0; a < kAddresses; ++a)
            for (int p = 0; p < kPeersPerAddress; ++p)
                threads_.emplace_back([this, port, &line, source = "127.0.0." + std::to_string(2 + a)] {
                    while (!stop_) {
                        const int fd = rawConnectFrom(source, port);
                        if (fd < 0) continue;
                        ++connections_;
                        // Lines of hellos for as long as the server takes them, never reading an answer.
                        timeval tv{1, 0};
                        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                        while (!stop_ && sendAll(fd, line))
                            ++lines_;
                        ::close(fd);
                    }
                });
    }
    ~HelloFlood() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    long connections() const { return connections_; }
    long lines() const { return lines_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> connections_{0};
    std::atomic<long> lines_{0};
    std::vector<std::thread> threads_;
};

void BM_PingLatency(benchmark::State& state) {
    const bool flooded = state.range(0) != 0;
    ServerHarness harness; // the limits a user's server has
    auto phone = harness.connectedPhone("BENCH-PING");
    phone->timeout = std::chrono::seconds(30);
    const auto line = helloFloodLine();
    std::optional<HelloFlood> flood;
    if (flooded) {
        flood.emplace(harness.server->boundPort(), line);
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let the flood build up
    }
    std::vector<double> micros;
    std::int64_t id = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto reply = phone->call(++id, "ping");
        const auto took = std::chrono::steady_clock::now() - started;
        if (!reply) state.SkipWithError("no reply");
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    const long floodConnections = flood ? flood->connections() : 0;
    const long floodLines = flood ? flood->lines() : 0;
    flood.reset();
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
    state.counters["p99_us"] = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
    state.counters["worst_us"] = micros.empty() ? 0 : micros.back();
    state.counters["flood_connections"] = static_cast<double>(floodConnections);
    state.counters["flood_lines"] = static_cast<double>(floodLines);
}
BENCHMARK(BM_PingLatency)->ArgName("flood")->Arg(0)->Arg(1)->Iterations(500)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
