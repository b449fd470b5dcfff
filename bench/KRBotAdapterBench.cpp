// The harness adapter on a generated archive of 1,000 sessions, half of them zstd-compressed:
// listing cold and warm (with the bytes the process read, from /proc/self/io), the probe, reading a
// session's tail, and libzstd decompression against the zstd tool.
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/ChildProcess.h"
#include "VEQTandrel/platform/ZstdDecoder.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <fcntl.h>
#include <memory>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSessions = 1000;
constexpr int kProjects = 25;
constexpr std::int64_t kBaseTime = 1765000000;

struct IoCounters {
    std::int64_t rchar = 0;     // bytes passed through read-like system calls
    std::int64_t readBytes = 0; // bytes fetched from storage
};

IoCounters readIo() {
    std::ifstream in("/proc/self/io");
    IoCounters io;
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "read_bytes:") io.readBytes = value;
    }
    return io;
}

// What reading /proc/self/io itself adds to rchar.
std::int64_t ioProbeOverhead() {
    const auto a = readIo();
    const auto b = readIo();
    return b.rchar - a.rchar;
}

std::string filler(std::mt19937& rng, std::size_t bytes) {
    static const std::string words[] = {"登录模块", "refactor", "校验逻辑", "function", "return", "会话", "import",
                                        "测试用例", "const", "导出", "async", "await", "乱码", "config", "{", "}"};
    std::string text;
    while (text.size() < bytes) {
        text += words[rng() % std::size(words)];
        text += (rng() % 12 == 0) ? "\n" : " ";
    }
    return text;
}

struct Generated {
    ~Generated() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path root;
    std::vector<std::filesystem::path> compressed;
    // The largest session of each kind: id and number of records.
    std::string largestId[2];
    std::int64_t largestRecords[2] = {0, 0};
    std::uint64_t plainBytes = 0;
    std::uint64_t compressedBytes = 0;
};

// Sizes: most sessions small, some medium, a few large; the ten newest are fixed so that every
// listing of ten meets two large logs (one plain, one compressed); odd sessions are compressed.
std::size_t sessionSize(int index, std::mt19937& rng) {
    static const std::size_t newest[10] = {8 << 20,   8 << 20,   100 << 10, 50 << 10, 600 << 10,
                                           300 << 10, 150 << 10, 900 << 10, 20 << 10, 80 << 10};
    if (index >= kSessions - 10) return newest[index - (kSessions - 10)];
    const auto pick = rng() % 100;
    if (pick < 75) return 10'000 + rng() % 140'000;
    if (pick < 97) return 150'000 + rng() % 850'000;
    return 4'000'000 + rng() % 4'000'000;
}

std::string record(std::string_view type, std::int64_t seq, std::int64_t time, boost::json::object data) {
    return VEQJson::serialize(boost::json::object{{"type", type}, {"seq", seq}, {"time", time}, {"data", std::move(data)}});
}

std::string sessionLog(int index, std::size_t target, std::mt19937& rng, std::int64_t& records) {
    const auto id = "sess-" + std::to_string(index);
    std::string log = VEQJson::serialize(boost::json::object{
        {"type", "session/header"}, {"version", 3}, {"id", id}, {"createdAt", kBaseTime + index},
        {"cwd", "/Users/x/kestrune-harness/default-workspace/Proj" + std::to_string(index % kProjects)}});
    log += '\n';
    std::int64_t seq = 0;
    const auto time = kBaseTime + index * 10;
    if (index % 2 == 0) log += record("session/title", seq++, time, {{"title", "会话标题 " + std::to_string(index)}}) + "\n";
    while (log.size() < target) {
        log += record("user/message", seq++, time, {{"content", filler(rng, 100 + rng() % 900)}}) + "\n";
        log += record("assistant/message", seq++, time, {{"content", filler(rng, 300 + rng() % 2500)}}) + "\n";
        log += record("tool/call", seq++, time, {{"name", "read"}, {"content", "Sources/Auth/Login.swift"}}) + "\n";
        log += record("tool/result", seq++, time, {{"content", filler(rng, 1000 + rng() % 15000)}}) + "\n";
        log += record("turn/end", seq++, time, {}) + "\n";
    }
    records = seq;
    return log;
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes, std::int64_t mtime) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::unique_ptr<Generated> generate() {
    auto made = std::make_unique<Generated>();
    auto& g = *made;
    std::string pattern = "/tmp/veq-krh-bench-XXXXXX";
    g.root = ::mkdtemp(pattern.data());
    std::mt19937 rng(20240601);
    std::size_t largest[2] = {0, 0};
    for (int i = 0; i < kSessions; ++i) {
        std::int64_t records = 0;
        const auto log = sessionLog(i, sessionSize(i, rng), rng, records);
        const auto project = "--Users-x-kestrune-harness-default-workspace-Proj" + std::to_string(i % kProjects) + "--";
        const auto dir = g.root / project / ("sess-" + std::to_string(i));
        const auto mtime = kBaseTime + i;
        g.plainBytes += log.size();
        if (i % 2) {
            std::string frame(ZSTD_compressBound(log.size()), '\0');
            frame.resize(ZSTD_compress(frame.data(), frame.size(), log.data(), log.size(), 3));
            const auto path = dir / "session.v2.jsonl.zstd";
            writeBytes(path, frame, mtime);
            g.compressed.push_back(path);
            g.compressedBytes += frame.size();
        } else {
            writeBytes(dir / "session.v2.jsonl", log, mtime);
        }
        const int kind = i % 2;
        if (log.size() > largest[kind]) {
            largest[kind] = log.size();
            g.largestId[kind] = "sess-" + std::to_string(i);
            g.largestRecords[kind] = records;
        }
    }
    ::sync();
    return made;
}

const Generated& archive() {
    static const std::unique_ptr<Generated> g = generate();
    return *g;
}

// Drops the archive's pages from the page cache, so that the next read comes from storage.
void evictPageCache() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive().root)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

std::shared_ptr<ZstdHelper::Decompressor> libzstdTier() {
    ZstdHelper::Config config;
    config.zstdToolPaths = {"/usr/bin/zstd"};
    return std::make_shared<ZstdHelper::Decompressor>(config);
}

// Bytes per listing; `total` already has the reads of /proc/self/io itself taken out.
void reportIo(benchmark::State& state, const IoCounters& total) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["rchar/list"] = static_cast<double>(total.rchar) / n;
    state.counters["disk_read/list"] = static_cast<double>(total.readBytes) / n;
}

void listCold(benchmark::State& state, bool evict) {
    const auto& g = archive();
    const auto overhead = ioProbeOverhead();
    IoCounters total;
    for (auto _ : state) {
        state.PauseTiming();
        if (evict) evictPageCache();
        KRBotAdapter adapter(g.root, libzstdTier());
        adapter.probe(); // detection once, outside the measured listing
        const auto before = readIo();
        state.ResumeTiming();
        benchmark::DoNotOptimize(adapter.listSessions(10));
        state.PauseTiming();
        const auto after = readIo();
        total.rchar += after.rchar - before.rchar - overhead;
        total.readBytes += after.readBytes - before.readBytes;
        state.ResumeTiming();
    }
    reportIo(state, total);
}

void BM_ListSessions10_ColdAdapter(benchmark::State& state) { listCold(state, false); }
void BM_ListSessions10_ColdAdapterAndDisk(benchmark::State& state) { listCold(state, true); }

void BM_ListSessions10_Warm(benchmark::State& state) {
    KRBotAdapter adapter(archive().root, libzstdTier());
    adapter.listSessions(10);
    const auto overhead = ioProbeOverhead();
    const auto before = readIo();
    for (auto _ : state) benchmark::DoNotOptimize(adapter.listSessions(10));
    const auto after = readIo();
    reportIo(state, {after.rchar - before.rchar - overhead, after.readBytes - before.readBytes});
}

void BM_Probe(benchmark::State& state) {
    KRBotAdapter adapter(archive().root, libzstdTier());
    for (auto _ : state) benchmark::DoNotOptimize(adapter.probe());
}

// The last 50 events of the largest plain (0) or compressed (1) session.
void BM_ReadEventsTail(benchmark::State& state) {
    const auto& g = archive();
    const auto kind = state.range(0);
    KRBotAdapter adapter(g.root, libzstdTier());
    const auto since = g.largestRecords[kind] - 50;
    for (auto _ : state) {
        const auto events = adapter.readEvents(g.largestId[kind], since, 50);
        if (events.size() != 50) state.SkipWithError("expected 50 events");
    }
}

void BM_Decompress_Libzstd(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& file : archive().compressed) {
            platform::ZstdDecoder::decodeFile(file, [&](std::string_view piece) {
                bytes += piece.size();
                return true;
            });
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Decompress_ZstdToolSpawned(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& file : archive().compressed) {
            platform::ChildProcess::Options options;
            options.executable = "/usr/bin/zstd";
            options.arguments = {"-dc", "--", file.string()};
            options.maxOutputBytes = std::size_t{1} << 30;
            options.timeLimit = std::chrono::seconds(120);
            bytes += platform::ChildProcess::run(options).output.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void ArchiveFacts(benchmark::State& state) {
    const auto& g = archive();
    for (auto _ : state) {
    }
    state.counters["sessions"] = kSessions;
    state.counters["compressed_files"] = static_cast<double>(g.compressed.size());
    state.counters["plain_MB_total"] = static_cast<double>(g.plainBytes) / 1e6;
    state.counters["zstd_MB_on_disk"] = static_cast<double>(g.compressedBytes) / 1e6;
}

} // namespace

BENCHMARK(ArchiveFacts)->Iterations(1);
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSessions10_ColdAdapter)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListSessions10_ColdAdapterAndDisk)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListSessions10_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEventsTail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress_Libzstd)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Decompress_ZstdToolSpawned)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
