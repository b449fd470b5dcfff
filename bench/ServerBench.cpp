// Server speed against ceilings measured in the same run:
//  - sealed ping round trips on one loopback TCP connection, against a bare Asio line echo of the
//    same line sizes (goal: ratio >= 0.5);
//  - handshakes per second with 8 phones connecting in parallel, against the server-side crypto of
//    one handshake run alone (goal: ratio >= 0.5);
//  - resident memory per idle authenticated connection (1,000 phones in a child process).
// The two ratios, and whether each goal was met, are printed after the table.

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQJson.h"

#include "BenchRatio.h"
#include "tests/server/ServerHarness.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace veq;

namespace {

using namespace veqtest;
namespace asio = boost::asio;

struct Quiet {
    // VEQ_BENCH_LOG=1 keeps the server log on standard error.
    Quiet() {
        if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    }
} quiet;

void BM_SealedPingRoundTrip(benchmark::State& state) {
    ServerHarness harness;
    auto phone = harness.connectedPhone("BENCH-PING");
    std::int64_t id = 0;
    for (auto _ : state) {
        auto reply = phone->call(++id, "ping");
        if (!reply) state.SkipWithError("no reply");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedPingRoundTrip)->UseRealTime()->MinTime(2.0);

// A line echo written with Asio: reads one request-sized line, answers one response-sized line.
void BM_BareTcpEchoCeiling(benchmark::State& state) {
    // The sizes of a sealed ping line and its sealed answer, as Base64 lines.
    const std::size_t requestBytes = 4 * ((7 + 28 + 45 + 2) / 3) + 1;
    const std::size_t responseBytes = 4 * ((7 + 28 + 62 + 2) / 3) + 1;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::tcp::v4(), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        auto socket = acceptor.accept();
        socket.set_option(asio::ip::tcp::no_delay(true));
        asio::streambuf in;
        const std::string answer(responseBytes - 1, 'B');
        boost::system::error_code ec;
        for (;;) {
            const auto n = asio::read_until(socket, in, '\n', ec);
            if (ec) return;
            in.consume(n);
            asio::write(socket, asio::buffer(answer + "\n"), ec);
            if (ec) return;
        }
    });
    auto channel = PhoneChannel::tcp(port);
    const std::string request(requestBytes - 1, 'A');
    for (auto _ : state) {
        channel->send(request + "\n");
        if (!channel->readLine()) state.SkipWithError("no echo");
    }
    channel->close();
    server.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTcpEchoCeiling)->UseRealTime()->MinTime(2.0);

constexpr int kParallel = 8;
constexpr int kPerPhone = 25;

void BM_HandshakesEightParallelPhones(benchmark::State& state) {
    ServerHarness harness(sharedAddressLimits()); // every phone comes from 127.0.0.1
    std::vector<std::unique_ptr<TestPhone>> phones;
    std::atomic<int> failed{0};
    for (auto _ : state) {
        state.PauseTiming();
        phones.clear();
        for (int i = 0; i < kParallel * kPerPhone; ++i)
            phones.push_back(harness.phone("HS-" + std::to_string(i)));
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int t = 0; t < kParallel; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kPerPhone; ++k) {
                    auto& phone = *phones[static_cast<std::size_t>(t) * kPerPhone + static_cast<std::size_t>(k)];
                    if (!phone.connectTcp(harness.server->boundPort()) || !phone.handshake()) ++failed;
                }
            });
        for (auto& thread : threads)
            thread.join();
        if (failed > 0) {
            state.SkipWithError("a handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kParallel * kPerPhone);
}
BENCHMARK(BM_HandshakesEightParallelPhones)->UseRealTime()->MinTime(2.0);

// What the server's thread must compute for one handshake: the ephemeral key and nonce, the hello
// signature, the auth verification, the key agreement and the key derivation.
void BM_HandshakeCryptoCeiling(benchmark::State& state) {
    ScratchDir dir;
    VEQKeyStore keyStore(dir.path(), std::make_shared<platform::InMemoryCredentialStore>());
    PairedPhones paired;
    PhoneHandshake phone("CEILING", PhoneKey::generate());
    paired.add("CEILING", phone.signingKey().publicX963());
    const auto lookup = [&](const std::string& id) { return paired.lookup(id); };
    for (auto _ : state) {
        state.PauseTiming();
        PhoneHandshake p("CEILING", phone.signingKey());
        auto hello =
            VEQJson::parseObject(
                veq::textOf(
                    VEQFrameCodec::decodeBase64(p.helloLine().substr(0, p.helloLine().size() - 1)).at(0).payload))
                .value();
        state.ResumeTiming();
        auto handshake = VEQHandshake::make(keyStore, lookup).value();
        auto ack = handshake->handleHello(hello).value();
        state.PauseTiming();
        p.acceptHelloAck(ack, std::nullopt);
        auto authLine = p.authLine();
        auto auth = VEQJson::parseObject(
                        veq::textOf(VEQFrameCodec::decodeBase64(authLine.substr(0, authLine.size() - 1)).at(0).payload))
                        .value();
        state.ResumeTiming();
        if (!handshake->handleAuth(auth).ok()) state.SkipWithError("auth failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeCryptoCeiling)->UseRealTime()->MinTime(2.0);

// RSS with 1,000 authenticated idle phones minus RSS with none. The phones live in a child process
// so that only the server's memory is counted.
void BM_MemoryPerIdleConnection(benchmark::State& state) {
    constexpr int kPhones = 1000;
    for (auto _ : state) {
        ServerHarness harness(sharedAddressLimits()); // every phone comes from 127.0.0.1
        std::vector<std::unique_ptr<TestPhone>> phones;
        for (int i = 0; i < kPhones; ++i)
            phones.push_back(harness.phone("MEM-" + std::to_string(i)));
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
        const long before = residentKiB();
        const pid_t child = ::fork();
        if (child == 0) {
            for (auto& phone : phones)
                if (!phone->connectTcp(harness.server->boundPort()) || !phone->handshake()) ::_exit(1);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(1);
            ::_exit(0);
        }
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) state.SkipWithError("phones did not connect");
        harness.counts.waitFor(kPhones);
        const long after = residentKiB();
        state.counters["connections"] = harness.server->activeConnectionCount();
        if (::write(release[1], &byte, 1) != 1) state.SkipWithError("child gone");
        ::waitpid(child, nullptr, 0);
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            ::close(fd);
        state.counters["KiB_per_connection"] = static_cast<double>(after - before) / kPhones;
    }
}
BENCHMARK(BM_MemoryPerIdleConnection)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return benchratio::runAndReport(
        argc, argv,
        {{"sealed ping round trip vs bare line echo", "BM_SealedPingRoundTrip", "BM_BareTcpEchoCeiling", 0.5},
         {"handshakes (8 phones in parallel) vs server-side crypto alone", "BM_HandshakesEightParallelPhones",
          "BM_HandshakeCryptoCeiling", 0.5, kParallel * kPerPhone}});
}
