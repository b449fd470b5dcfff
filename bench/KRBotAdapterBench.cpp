// The harness adapter on a generated archive of 1,000 sessions, half of them zstd-compressed:
// listing cold and warm (with the bytes the process read, from /proc/self/io), the probe, reading a
// session's tail, and libzstd decompression against the zstd tool. Then an archive of ten zstd
// bombs: the first listing, and the listings after it, which must decode nothing again.
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/ChildProcess.h"
#include "VEQTandrel/platform/ZstdDecoder.h"

#include "CorpusGenerators.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>

using namespace veq;

namespace {

using namespace benchcorpus::krh;

// Both values are running totals for the whole process, so a caller takes two snapshots and
// subtracts them.
struct IoCounters {
    std::int64_t rchar = 0;     // bytes passed through read-like system calls
    std::int64_t readBytes = 0; // bytes fetched from storage
};

// Reads the file as pairs of a name and a number; the name keeps its colon, hence the colons in
// the comparisons. If the file cannot be opened, both counters stay 0.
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
    // The first snapshot cannot include its own read, but the second one does include the first's,
    // so the difference is the cost of one snapshot.
    const auto a = readIo();
    const auto b = readIo();
    return b.rchar - a.rchar;
}

// Generated on the first call and then shared by the benchmarks that use it, until the process
// exits.
const Generated& archive() {
    static const std::unique_ptr<Generated> g = generate();
    return *g;
}

// Drops the archive's pages from the page cache, so that the next read comes from storage.
void evictPageCache() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive().root)) {
        if (!entry.is_regular_file()) continue;
        // The advice acts on the file's cached pages, not on this descriptor, so a short-lived
        // read-only one will do. A file that cannot be opened is skipped.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Makes a new decompressor on each call. BM_ListBombArchive_First relies on that when it adds up
// decodings() without subtracting an earlier value.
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

// Each iteration gets a new adapter, so nothing an earlier adapter held in memory can shorten the
// listing. Set-up and the counter snapshots run while the timer is paused.
void listCold(benchmark::State& state, bool evict) {
    const auto& g = archive();
    const auto overhead = ioProbeOverhead();
    IoCounters total;
    for (auto _ : state) {
        state.PauseTiming();
        if (evict) evictPageCache();
        KRBotAdapter adapter(g.root, libzstdTier());
        adapter.probe(); // detection once, outside the measured listing
        // Taken after the probe, so that the probe's reads are not charged to the listing.
        const auto before = readIo();
        state.ResumeTiming();
        benchmark::DoNotOptimize(adapter.listSessions(10));
        state.PauseTiming();
        const auto after = readIo();
        // The later snapshot includes the bytes of reading the earlier one, so that cost comes
        // off: 1,000 before, 51,200 after and an overhead of 200 leave 50,000. The storage counter
        // needs no such correction, because /proc is not on storage.
        total.rchar += after.rchar - before.rchar - overhead;
        total.readBytes += after.readBytes - before.readBytes;
        // The timer has to be running again here, because the next iteration begins by pausing it.
        state.ResumeTiming();
    }
    reportIo(state, total);
}

void BM_ListSessions10_ColdAdapter(benchmark::State& state) { listCold(state, false); }
void BM_ListSessions10_ColdAdapterAndDisk(benchmark::State& state) { listCold(state, true); }

void BM_ListSessions10_Warm(benchmark::State& state) {
    KRBotAdapter adapter(archive().root, libzstdTier());
    // An untimed first listing, so that the loop measures only repeated listings on the same
    // adapter.
    adapter.listSessions(10);
    const auto overhead = ioProbeOverhead();
    const auto before = readIo();
    for (auto _ : state)
        benchmark::DoNotOptimize(adapter.listSessions(10));
    // One pair of snapshots spans the whole loop, so the overhead is subtracted once, however many
    // iterations ran. reportIo then divides by their number.
    const auto after = readIo();
    reportIo(state, {after.rchar - before.rchar - overhead, after.readBytes - before.readBytes});
}

void BM_Probe(benchmark::State& state) {
    KRBotAdapter adapter(archive().root, libzstdTier());
    for (auto _ : state)
        benchmark::DoNotOptimize(adapter.probe());
}

// The last 50 events of the largest plain (0) or compressed (1) session.
void BM_ReadEventsTail(benchmark::State& state) {
    const auto& g = archive();
    const auto kind = state.range(0);
    KRBotAdapter adapter(g.root, libzstdTier());
    // For a session of 1,200 records this is 1,150, which leaves exactly the 50 events that the
    // loop checks for.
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
            // The pieces are only counted and then dropped, so the decoded log is never gathered
            // into one buffer here.
            platform::ZstdDecoder::decodeFile(file, [&](std::string_view piece) {
                bytes += piece.size();
                return true;
            });
        }
    }
    // Counts decompressed bytes, as the benchmark of the spawned tool does, so the two throughputs
    // can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Decompress_ZstdToolSpawned(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& file : archive().compressed) {
            platform::ChildProcess::Options options;
            options.executable = "/usr/bin/zstd";
            // The "--" ends the options, so a path that starts with a dash would still be taken as
            // a file name.
            options.arguments = {"-dc", "--", file.string()};
            options.maxOutputBytes = std::size_t{1} << 30;
            options.timeLimit = std::chrono::seconds(120);
            // One process is started per file, so its start-up and the transfer of its output are
            // part of the measured time.
            bytes += platform::ChildProcess::run(options).output.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Ten sessions whose logs are zstd bombs: a few kilobytes each that decode to 2 GiB of NUL bytes,
// past the size limit, so none of them can be summarised.
struct BombArchive {
    // Compresses 64 MiB of zeros once and repeats that frame 32 times: 32 x 64 MiB = 2 GiB. Frames
    // placed one after another are valid zstd input and decode to their joined contents, so the
    // full 2 GiB never has to exist in memory here.
    BombArchive() {
        const std::string zeros(std::size_t{64} << 20, '\0');
        std::string frame(ZSTD_compressBound(zeros.size()), '\0');
        // The buffer starts at the worst-case size and is cut to the size that ZSTD_compress
        // returns; otherwise unused padding would end up between the frames.
        frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
        std::string bomb;
        for (int i = 0; i < 32; ++i)
            bomb += frame;
        for (int i = 0; i < 10; ++i)
            writeBytes(root / "--p--" / ("bomb-" + std::to_string(i)) / "session.jsonl.zstd", bomb, kBaseTime + i);
        bytesOnDisk = 10 * bomb.size();
    }

    veqtest::ScratchDir dir{"veq-krh-bombs-"}; // removed with the archive
    // Must stay declared after dir, since members are initialised in order of declaration and this
    // one calls dir.path().
    std::filesystem::path root = dir.path();
    std::size_t bytesOnDisk = 0;
};

const BombArchive& bombArchive() {
    static const BombArchive archive;
    return archive;
}

// A new adapter and decompressor for each iteration make every measured listing a first one. The
// decompressor is also held here, so that its count can be read after the listing.
void BM_ListBombArchive_First(benchmark::State& state) {
    std::uint64_t decodings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto decompressor = libzstdTier();
        KRBotAdapter adapter(bombArchive().root, decompressor);
        adapter.probe();
        state.ResumeTiming();
        benchmark::DoNotOptimize(adapter.listSessions(10));
        decodings += decompressor->decodings();
    }
    // An average per listing: 20 decodings over 2 iterations would show as 10.
    state.counters["decodings/list"] = static_cast<double>(decodings) / static_cast<double>(state.iterations());
    state.counters["KB_on_disk"] = static_cast<double>(bombArchive().bytesOnDisk) / 1e3;
}

void BM_ListBombArchive_Again(benchmark::State& state) {
    const auto decompressor = libzstdTier();
    KRBotAdapter adapter(bombArchive().root, decompressor);
    adapter.listSessions(10);
    // Leaves the decodings of the untimed first listing out, so the counter below covers only the
    // repeats.
    const auto before = decompressor->decodings();
    for (auto _ : state)
        benchmark::DoNotOptimize(adapter.listSessions(10));
    state.counters["decodings/list"] =
        static_cast<double>(decompressor->decodings() - before) / static_cast<double>(state.iterations());
}

// Times nothing; the empty loop is there because the library expects the iterations to be run, and
// the results are the counters.
void ArchiveFacts(benchmark::State& state) {
    const auto& g = archive();
    for (auto _ : state) {}
    state.counters["sessions"] = kSessions;
    state.counters["compressed_files"] = static_cast<double>(g.compressed.size());
    state.counters["plain_MB_total"] = static_cast<double>(g.plainBytes) / 1e6;
    state.counters["zstd_MB_on_disk"] = static_cast<double>(g.compressedBytes) / 1e6;
}

} // namespace

// Registered first, so in a full run the archive is generated here and not inside a timed loop.
BENCHMARK(ArchiveFacts)->Iterations(1);
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);
// The count is fixed because the library would otherwise add iterations until enough measured time
// had passed, and the paused set-up does not count towards that.
BENCHMARK(BM_ListSessions10_ColdAdapter)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListSessions10_ColdAdapterAndDisk)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListSessions10_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEventsTail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Wall-clock time for both decompression benchmarks, since the tool's work happens in a child
// process and would not show in this process's CPU time.
BENCHMARK(BM_Decompress_Libzstd)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Decompress_ZstdToolSpawned)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ListBombArchive_First)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ListBombArchive_Again)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
