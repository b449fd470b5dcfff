// The server against a full house of peers that never authenticate (32 addresses, 8 connections
// each) and pile up work: lines of pair requests as long as a connection may hold before auth, the
// same in lines of two megabytes, and lines of thousands of tiny frames behind one pair request.
// For each pile: the server's peak resident memory (it runs in a child process of its own, so the
// crowd's memory is not counted), how often a paired phone gets in on its first try, and an
// authenticated phone's ping round trips. Goals: peak under 128 MB, the phone in on every try.
// Option --seconds N: how long each pile lasts (default 10).

#include "VEQTandrel/core/VEQDebug.h"

#include "server/HostileCrowd.h"
#include "server/ServerHarness.h"
#include "support/ProcessMemory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace veq;
using namespace veq::veqtest;

namespace {

constexpr int kAddresses = 32;
constexpr int kPerAddress = 8;
constexpr int kPhoneTries = 17;
constexpr long kPeakGoalKiB = 128 * 1000; // 128 MB

struct Pile {
    const char* name;
    std::string line;
};

// A server in a child process; the parent talks to it through two pipes.
class ChildServer {
public:
    explicit ChildServer(const std::vector<std::pair<std::string, veq::Bytes>>& phones) {
        int toChild[2];
        int toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            serve(phones, toChild[0], toParent[1]);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        write_ = toChild[1];
        read_ = toParent[0];
        ports_ = readValue();
    }
    ~ChildServer() {
        ::close(write_);
        ::close(read_);
        ::waitpid(pid_, nullptr, 0);
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(ports_ >> 16); }
    // The server's key, for the phones' handshake.
    veq::Bytes macKey() {
        veq::Bytes key(65);
        for (auto& byte : key)
            byte = static_cast<std::uint8_t>(readValue());
        return key;
    }
    // Its peak resident memory so far, in KiB.
    long peakKiB() {
        const char ask = 'p';
        if (::write(write_, &ask, 1) != 1) return -1;
        return readValue();
    }

private:
    [[noreturn]] static void serve(const std::vector<std::pair<std::string, veq::Bytes>>& phones, int in, int out) {
        {
            ServerHarness harness;
            for (const auto& [id, key] : phones)
                harness.paired.add(id, key);
            send(out, (long{harness.server->boundPort()} << 16) | harness.server->boundWsPort());
            for (auto byte : harness.macKey)
                send(out, byte);
            char ask = 0;
            while (::read(in, &ask, 1) == 1)
                send(out, static_cast<long>(processStatusKiB("VmHWM:")));
        }
        ::_exit(0);
    }
    static void send(int fd, long value) {
        if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(1);
    }
    long readValue() {
        long value = 0;
        if (::read(read_, &value, sizeof value) != sizeof value) return -1;
        return value;
    }

    pid_t pid_ = -1;
    int write_ = -1;
    int read_ = -1;
    long ports_ = 0;
};

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, static_cast<int>(std::strtol(argv[i + 1], nullptr, 10)));
    if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});

    const std::vector<Pile> piles{
        {"pair requests, 64 KiB lines", pairRequestPileLine(64 * 1024)},
        {"pair requests, 2 MB lines", pairRequestPileLine(2 * 1000 * 1000)},
        {"tiny frames behind a pair request, 64 KiB lines", tinyFramesLine(64 * 1024)},
        {"tiny frames behind a pair request, 2 MB lines", tinyFramesLine(2 * 1000 * 1000)},
    };
    std::printf("%-50s %10s %12s %10s %10s %10s  %s\n", "pile", "peak MB", "phone in", "ping p50", "ping p99",
                "ping max", "goals");
    for (const auto& pile : piles) {
        // Made before the child starts, so that the child knows their keys.
        std::vector<std::unique_ptr<TestPhone>> phones;
        std::vector<std::pair<std::string, veq::Bytes>> keys;
        for (int i = 0; i <= kPhoneTries; ++i) {
            phones.push_back(std::make_unique<TestPhone>("BENCH-PHONE-" + std::to_string(i)));
            phones.back()->timeout = std::chrono::seconds(5);
            keys.emplace_back(phones.back()->deviceId(), phones.back()->signingPublicKey());
        }
        ChildServer server(keys);
        const auto macKey = server.macKey();
        auto& pinger = *phones.front();
        const bool pingerIn = pinger.connectTcp(server.port()) && pinger.handshake(macKey);

        int firstTries = 0;
        std::vector<double> pings;
        {
            HostileCrowd crowd(server.port(), kAddresses, kPerAddress, pile.line, HostileCrowd::Closed::reconnects);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            int tried = 0;
            std::int64_t id = 0;
            while (std::chrono::steady_clock::now() < end || tried < kPhoneTries) {
                const auto start = std::chrono::steady_clock::now();
                if (pingerIn && pinger.call(++id, "ping"))
                    pings.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                // The phones try at even intervals through the pile.
                const auto elapsed = std::chrono::steady_clock::now() - (end - std::chrono::seconds(seconds));
                if (tried < kPhoneTries && elapsed >= std::chrono::seconds(seconds) * (tried + 1) / (kPhoneTries + 1)) {
                    auto& phone = *phones[static_cast<std::size_t>(++tried)];
                    const auto started = std::chrono::steady_clock::now();
                    const bool connected = phone.connectTcp(server.port());
                    const bool shook = connected && phone.handshake(macKey);
                    if (shook && phone.call(1, "ping")) ++firstTries;
                    if (std::getenv("VEQ_BENCH_TRACE"))
                        std::fprintf(
                            stderr, "phone %d: connected %d handshake %d after %.0f ms\n", tried, connected, shook,
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                                .count());
                    phone.channel().close();
                }
            }
        }
        const long peak = server.peakKiB();
        const bool met = peak < kPeakGoalKiB && firstTries == kPhoneTries && pingerIn;
        std::printf("%-50s %10.1f %9d/%-2d %8.2fms %8.2fms %8.2fms  %s\n", pile.name,
                    static_cast<double>(peak) / 1000.0, firstTries, kPhoneTries, quantile(pings, 0.5),
                    quantile(pings, 0.99), quantile(pings, 1.0), met ? "met" : "NOT MET");
        std::fflush(stdout);
    }
    return 0;
}
