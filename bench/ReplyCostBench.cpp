// What one session.get of the last 200 events of a 150 MiB Claude Code log (tool results of several
// KB, among 300 logs) costs the server, through a real connection, against the floor for the same
// work measured in the same run: reading those bytes with pread into one buffer, parsing them with
// simdjson, sealing a reply of the same size and Base64-encoding it once.
//
// Printed per call (median of the runs): the server's CPU time (every thread but the phone's), the
// time from the request to the reply's first byte and to its last, and the floor. Goals: server CPU
// at most 2x the floor and at most 5 ms. Options: --quick, a 15 MiB log and fewer runs; --runs N.

#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQSessionCipher.h"

#include "BenchServer.h"
#include "CorpusGenerators.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace veq;
using namespace veq::veqtest;
namespace fs = std::filesystem;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "unexpected result: %s\n", what);
    std::exit(1);
}

double cpuMs(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// CPU time of every thread of this process but the calling one.
double otherThreadsCpuMs() { return cpuMs(RUSAGE_SELF) - cpuMs(RUSAGE_THREAD); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Where the last `lines` lines of the log begin, and its size.
std::pair<std::uint64_t, std::uint64_t> tailRange(const fs::path& log, int lines) {
    std::ifstream in(log, std::ios::binary);
    std::vector<std::uint64_t> starts{0};
    std::uint64_t offset = 0;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            if (chunk[i] == '\n') starts.push_back(offset + static_cast<std::uint64_t>(i) + 1);
        offset += static_cast<std::uint64_t>(in.gcount());
    }
    // The last start is the end of the file, after the last line feed.
    return {starts[starts.size() - 1 - static_cast<std::size_t>(lines)], offset};
}

class Service {
public:
    Service(const fs::path& projects, const fs::path& dir)
        : server_(dir,
                  {std::make_shared<KRBotAdapter>(dir / "no-archive"), std::make_shared<ClaudeCodeAdapter>(projects)}) {
        phone.timeout = std::chrono::seconds(60);
        check(server_.connect(phone), "phone connected");
    }

    TestPhone phone{"BENCH-FOLLOWER"};

private:
    BenchServer server_;
};

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    if (runs == 0) runs = quick ? 15 : 101;

    ScratchDir dir("veq-reply-cost-");
    const auto projects = dir.path() / "projects";
    std::mt19937_64 rng(7);
    const auto pool = benchcorpus::claude::makeLinePool(rng);
    std::printf("generating 299 logs and a followed log of %s...\n", quick ? "15 MiB" : "150 MiB");
    for (int i = 0; i < 299; ++i)
        benchcorpus::claude::writeLog(projects / ("-home-dev-app" + std::to_string(i % 40)) /
                                          ("7c1e4b2a-" + std::to_string(1000000 + i) + ".jsonl"),
                                      quick ? 100'000 : 3'000'000, pool, rng, benchcorpus::claude::kNewest - 1 - i);
    // The followed log holds the larger records: tool results and edits of several KB.
    std::vector<std::string> large;
    std::copy_if(pool.begin(), pool.end(), std::back_inserter(large),
                 [](const std::string& line) { return line.size() >= 2048; });
    const auto followed = projects / "-home-dev-big" / "followed-session.jsonl";
    benchcorpus::claude::writeLog(followed, (quick ? 15u : 150u) << 20, large, rng, benchcorpus::claude::kNewest);
    const auto [tailStart, fileSize] = tailRange(followed, 200);
    const auto lines = [&] {
        std::ifstream in(followed, std::ios::binary);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    }();

    Service service(projects, dir.path());
    const boost::json::object params{{"session_id", "followed-session"}, {"since_seq", lines - 200}, {"limit", 200}};
    std::int64_t id = 0;
    for (int i = 0; i < 3; ++i)
        check(service.phone.call(++id, "session.get", params).has_value(), "warm-up");

    std::vector<double> cpu;
    std::vector<double> firstByte;
    std::vector<double> whole;
    std::size_t replyBytes = 0;
    for (int i = 0; i < runs; ++i) {
        const double cpuBefore = otherThreadsCpuMs();
        const auto start = std::chrono::steady_clock::now();
        check(service.phone.sendRequest(++id, "session.get", params), "sent");
        check(service.phone.channel().awaitData(std::chrono::seconds(60)), "first byte");
        const auto first = std::chrono::steady_clock::now();
        const auto line = service.phone.channel().readLine(std::chrono::seconds(60));
        const auto end = std::chrono::steady_clock::now();
        check(line.has_value(), "reply");
        // The io thread may still be finishing the write when the last byte arrives.
        const double cpuAfter = otherThreadsCpuMs();
        replyBytes = line->size();
        cpu.push_back(cpuAfter - cpuBefore);
        firstByte.push_back(Ms(first - start).count());
        whole.push_back(Ms(end - start).count());
    }

    // The floor: the same bytes read, parsed, and a reply of the same size sealed and encoded.
    const std::size_t jsonBytes = replyBytes / 4 * 3 - 7 - 28;
    const int fd = ::open(followed.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "log opened");
    const std::size_t readBytes = fileSize - tailStart;
    std::string buffer(readBytes + simdjson::SIMDJSON_PADDING, '\0');
    std::vector<std::uint8_t> reply(jsonBytes + 28, 'x');
    std::string encoded(Base64::encodedSize(reply.size() + 7), '\0');
    auto cipher = VEQSessionCipher::make(veq::Bytes(32, 1), veq::Bytes(16, 2), veq::Bytes(16, 3)).value();
    simdjson::dom::parser parser;
    std::vector<double> floor;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        check(::pread(fd, buffer.data(), readBytes, static_cast<off_t>(tailStart)) == static_cast<ssize_t>(readBytes),
              "pread");
        std::size_t documents = 0;
        auto stream = parser.parse_many(reinterpret_cast<const std::uint8_t*>(buffer.data()), readBytes,
                                        std::max<std::size_t>(readBytes, 1 << 20));
        check(!stream.error(), "parse_many");
        for (auto document : stream.value()) {
            check(!document.error(), "document");
            ++documents;
        }
        check(documents == 200, "200 documents");
        check(cipher->sealInPlace(reply).ok(), "sealed");
        Base64::encodeInto(reply, encoded.data());
        floor.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);

    // What session.get must do besides: find the session among the adapter's 200 newest, which
    // walks every log's status. Measured on an adapter of its own, warmed like the service's.
    ClaudeCodeAdapter claude(projects);
    check(claude.listSessions(200).size() == 200, "lookup warm-up");
    std::vector<double> lookup;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        check(claude.listSessions(200).size() == 200, "lookup");
        lookup.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    }

    const double cpuMedian = median(cpu);
    const double floorMedian = median(floor);
    const double lookupMedian = median(lookup);
    std::printf("\nsession.get(last 200) of a %.0f MiB log: %zu-byte reply line, %zu bytes of log read\n",
                static_cast<double>(fileSize) / 1048576.0, replyBytes, readBytes);
    std::printf("  server CPU per call     %8.3f ms (median of %d)\n", cpuMedian, runs);
    std::printf("  to the reply's first byte %6.3f ms, to its last %.3f ms\n", median(firstByte), median(whole));
    std::printf("  floor (pread + simdjson + seal + Base64) %.3f ms\n", floorMedian);
    std::printf("  the lookup among the 200 newest of %d logs, alone %.3f ms\n", 300, lookupMedian);
    std::printf("\n%-52s %9.3f  goal <= 2.00  %s\n", "server CPU per call / floor", cpuMedian / floorMedian,
                cpuMedian <= 2 * floorMedian ? "met" : "NOT MET");
    const double withLookup = floorMedian + lookupMedian;
    std::printf("%-52s %9.3f  goal <= 2.00  %s\n", "server CPU per call / (floor + the lookup)", cpuMedian / withLookup,
                cpuMedian <= 2 * withLookup ? "met" : "NOT MET");
    std::printf("%-52s %9.3f  goal <= 5.00  %s\n", "server CPU per call, ms", cpuMedian,
                cpuMedian <= 5.0 ? "met" : "NOT MET");
    return 0;
}
