// What the launcher costs: the time from process start to the TCP listener accepting (print-pair
// mode, empty home, free port) next to the bare start-up of --help; then, for one started service,
// its resident memory and the CPU time it uses while idle (VEQ_BENCH_IDLE_SECONDS, default 60).
// The service must not poll, so the idle CPU time should be close to zero.

#include "support/LauncherProcess.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace veq;

namespace {

using Clock = std::chrono::steady_clock;
using veqtest::LauncherProcess;

// How long the service may take to come up before the run counts as failed.
constexpr std::chrono::seconds kStartLimit{30};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void BM_HelpExit(benchmark::State& state) {
    veqtest::ScratchDir root;
    const auto environment = veqtest::scratchEnvironment(root.path());
    for (auto _ : state) {
        const auto start = Clock::now();
        LauncherProcess launcher({"--help"}, environment);
        if (launcher.waitForExit() != 0) state.SkipWithError("--help failed");
        state.SetIterationTime(seconds(Clock::now() - start));
    }
}
BENCHMARK(BM_HelpExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PrintPairUntilAccepting(benchmark::State& state) {
    for (auto _ : state) {
        veqtest::ScratchDir root; // an empty home each time: the first start of a new machine
        auto environment = veqtest::scratchEnvironment(root.path());
        const auto port = veqtest::freeLoopbackPort();
        environment["VEQ_TANDREL_PORT"] = std::to_string(port);
        environment["VEQ_TANDREL_WS_PORT"] = std::to_string(veqtest::freeLoopbackPort());
        const auto start = Clock::now();
        LauncherProcess launcher({"--print-pair"}, environment);
        bool up = false;
        while (!(up = veqtest::acceptsConnections(port)) && Clock::now() - start < kStartLimit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(seconds(Clock::now() - start));
        if (!up) state.SkipWithError("the listener never accepted");
    }
}
BENCHMARK(BM_PrintPairUntilAccepting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// utime + stime in clock ticks.
long long cpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

void measureIdle() {
    const char* configured = std::getenv("VEQ_BENCH_IDLE_SECONDS");
    const int idleSeconds = configured && *configured ? static_cast<int>(std::strtol(configured, nullptr, 10)) : 60;
    veqtest::ScratchDir root;
    auto environment = veqtest::scratchEnvironment(root.path());
    environment["VEQ_TANDREL_PORT"] = std::to_string(veqtest::freeLoopbackPort());
    environment["VEQ_TANDREL_WS_PORT"] = std::to_string(veqtest::freeLoopbackPort());
    LauncherProcess launcher({"--print-pair"}, environment);
    if (launcher.waitForStdoutLines(7).empty()) {
        std::printf("idle: the service did not start\n");
        return;
    }
    const auto pid = launcher.pid();
    const long startedKiB = residentKiB(pid);
    const long long before = cpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long long after = cpuTicks(pid);
    const double tickMs = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("\nresident memory after start-up (VmRSS): %ld KiB\n", startedKiB);
    std::printf("resident memory after %d s idle:       %ld KiB\n", idleSeconds, residentKiB(pid));
    std::printf("CPU time while idle for %d s (utime+stime): %.0f ms (%lld ticks of %.0f ms)\n", idleSeconds,
                static_cast<double>(after - before) * tickMs, after - before, tickMs);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    measureIdle();
    return 0;
}
