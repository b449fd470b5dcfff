// What one phone's slow request costs the others: phone B's sealed ping round trips over loopback
// TCP while phone A lists sessions that take long to read, against B's round trips with A idle.
//
//   - A lists a Claude Code projects folder holding one 1 GB sparse log (a single line of NUL bytes).
//   - A lists a harness archive of 10 zstd bombs (each 2 GiB of zeros once decoded), first and
//     second time: a log that cannot be summarised should cost once, not on every listing.
//
// Goals: B's worst round trip at most 5 ms above its worst when A is idle; the second listing of
// the bomb archive at most 50 ms. Each is printed as met or not met. Option --quick: smaller files.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/adapters/ZstdHelper.h"
#include "VEQTandrel/core/VEQDebug.h"

#include "BenchServer.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace veq;
using namespace veq::veqtest;
namespace fs = std::filesystem;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kZstdTool = "/usr/bin/zstd";

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "unexpected result: %s\n", what);
    std::exit(1);
}

// A file of `bytes` zeros that takes no disk space.
void sparseFile(const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0, "sparse file");
    ::close(fd);
}

// `input` compressed by the zstd tool into `output`.
void compress(const fs::path& input, const fs::path& output) {
    const std::string in = input.string();
    const std::string out = output.string();
    std::vector<char*> argv{const_cast<char*>(kZstdTool),  const_cast<char*>("-q"),
                            const_cast<char*>("-1"),       const_cast<char*>("-f"),
                            const_cast<char*>("-o"),       const_cast<char*>(out.c_str()),
                            const_cast<char*>(in.c_str()), nullptr};
    pid_t pid = 0;
    check(::posix_spawn(&pid, kZstdTool, nullptr, nullptr, argv.data(), environ) == 0, "zstd started");
    int status = 0;
    ::waitpid(pid, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "zstd compressed");
}

struct Latencies {
    std::vector<double> ms;

    double at(double quantile) const {
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<std::size_t>(quantile * static_cast<double>(sorted.size() - 1));
        return sorted[index];
    }
    double worst() const { return *std::max_element(ms.begin(), ms.end()); }
};

// A real server whose router holds the two adapters, with two paired phones.
class Service {
public:
    Service(const fs::path& claudeRoot, const fs::path& archive, const fs::path& dir)
        : server_(dir, {std::make_shared<KRBotAdapter>(
                            archive, std::make_shared<ZstdHelper::Decompressor>(noRuntimeFromEnvironment())),
                        std::make_shared<ClaudeCodeAdapter>(claudeRoot)}) {
        for (auto* phone : {&lister, &pinger}) {
            phone->timeout = std::chrono::seconds(600);
            check(server_.connect(*phone), "phone connected");
        }
    }

    // B's round trips while `busy` has not yet ended, or `count` of them.
    Latencies pings(const std::atomic<bool>* busy, int count) {
        Latencies out;
        while (busy ? !busy->load() : static_cast<int>(out.ms.size()) < count) {
            const auto start = std::chrono::steady_clock::now();
            check(pinger.call(++pingId_, "ping").has_value(), "ping answered");
            out.ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
        }
        return out;
    }

    // A's listing, timed, while B pings; returns the listing's time.
    double listWhilePinging(Latencies& seen) {
        std::atomic<bool> done{false};
        auto listing = std::async(std::launch::async, [&] {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = lister.call(++listId_, "session.list", {{"limit", 50}});
            const double ms = Ms(std::chrono::steady_clock::now() - start).count();
            done = true;
            check(reply.has_value(), "listing answered");
            return ms;
        });
        seen = pings(&done, 0);
        return listing.get();
    }

    TestPhone lister{"BENCH-LISTER"};
    TestPhone pinger{"BENCH-PINGER"};

private:
    static ZstdHelper::Config noRuntimeFromEnvironment() {
        ZstdHelper::Config config;
        config.runtimeFromEnvironment = false;
        config.runtimePaths.clear();
        return config;
    }

    BenchServer server_;
    std::int64_t pingId_ = 0;
    std::int64_t listId_ = 0;
};

void printLatencies(const char* label, const Latencies& l) {
    std::printf("%-52s %6zu pings  median %7.3f ms  p99 %7.3f ms  worst %8.3f ms\n", label, l.ms.size(), l.at(0.5),
                l.at(0.99), l.worst());
}

void printGoal(const char* label, double value, double atMost) {
    std::printf("%-68s %9.2f ms  goal <= %6.2f ms  %s\n", label, value, atMost, value <= atMost ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
    if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    check(::access(kZstdTool, X_OK) == 0, "the zstd tool is installed");

    ScratchDir dir("veq-slow-request-");
    const std::uint64_t sparseBytes = quick ? (std::uint64_t{128} << 20) : (std::uint64_t{1} << 30);
    const std::uint64_t bombBytes = quick ? (std::uint64_t{256} << 20) : (std::uint64_t{2} << 30);
    std::printf("making a %llu MiB sparse log and 10 zstd bombs of %llu MiB each...\n",
                static_cast<unsigned long long>(sparseBytes >> 20), static_cast<unsigned long long>(bombBytes >> 20));
    const auto claudeRoot = dir.path() / "projects";
    sparseFile(claudeRoot / "-home-dev-huge" / "0b6f1f7e-0000-4000-8000-000000000001.jsonl", sparseBytes);
    const auto archive = dir.path() / "krh-sessions";
    const auto zeros = dir.path() / "zeros";
    sparseFile(zeros, bombBytes);
    const auto bomb = dir.path() / "bomb.zstd";
    compress(zeros, bomb);
    fs::remove(zeros);
    for (int i = 0; i < 10; ++i) {
        const auto session = archive / "-home-dev-bombs" / ("bomb-" + std::to_string(i));
        fs::create_directories(session);
        fs::copy_file(bomb, session / "session.jsonl.zstd");
    }
    const auto empty = dir.path() / "empty";
    fs::create_directories(empty);

    // As many as a listing of the bombs lets B make: the worst of a long run is worse than that of a
    // short one on any machine, so the two are compared over like samples.
    const int idlePings = quick ? 20000 : 60000;
    Latencies idle;
    Latencies duringSparse;
    {
        Service service(claudeRoot, empty / "no-archive", dir.path() / "sparse");
        idle = service.pings(nullptr, idlePings);
        const double listMs = service.listWhilePinging(duringSparse);
        std::printf("A's listing of the sparse log took %.1f ms\n", listMs);
    }
    Latencies duringBombs;
    Latencies duringSecondBombs;
    double secondBombListMs = 0;
    {
        Service service(empty / "no-projects", archive, dir.path() / "bombs");
        const double firstMs = service.listWhilePinging(duringBombs);
        secondBombListMs = service.listWhilePinging(duringSecondBombs);
        std::printf("A's listings of the bomb archive took %.1f ms, then %.1f ms\n", firstMs, secondBombListMs);
    }

    std::printf("\n");
    printLatencies("B's ping, A idle", idle);
    printLatencies("B's ping while A lists the sparse log", duringSparse);
    printLatencies("B's ping while A lists the bomb archive", duringBombs);
    printLatencies("B's ping while A lists the bomb archive again", duringSecondBombs);
    std::printf("\n");
    printGoal("B's worst ping above idle, while A lists the sparse log", duringSparse.worst() - idle.worst(), 5.0);
    printGoal("B's worst ping above idle, while A lists the bomb archive",
              std::max(duringBombs.worst(), duringSecondBombs.worst()) - idle.worst(), 5.0);
    printGoal("the second listing of the bomb archive", secondBombListMs, 50.0);
    return 0;
}
