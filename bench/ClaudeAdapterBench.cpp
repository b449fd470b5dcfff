// Claude Code adapter against bare baselines on a generated projects tree.
//
// Default: a small corpus (200 logs, 10 KB to 5 MB, plus a 20 MB log to read from). With --full or
// VEQ_BENCH_FULL=1: 2,000 logs from 10 KB to 50 MB (about 1 GB) plus a 200 MB log. The corpus lives
// in a fresh directory under TMPDIR and is removed at the end.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/FileSystem.h"

#include "BenchRatio.h"
#include "CorpusGenerators.h"
#include "support/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace veq;

namespace fs = std::filesystem;

namespace {

using namespace benchcorpus::claude;

// ---- baselines: the least any implementation must do ----

// Reads the file once through a 1 MiB buffer and counts its line feeds; with checkUtf8 it also runs
// the UTF-8 check that every log must pass (ignoring characters cut by the buffer: the floor just pays
// for the check), which is the least a faithful reader can do.
std::int64_t countNewlines(const fs::path& path, bool checkUtf8 = false) {
    static std::vector<char> buffer(1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::int64_t lines = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        if (checkUtf8 && !veq::isValidUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) ++lines;
        const char* p = buffer.data();
        const char* const end = p + n;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
            ++lines;
            ++p;
        }
    }
    ::close(fd);
    return lines;
}

// A bare walk that stats every file, then reads the n newest once with a newline count.
std::int64_t baselineList(const fs::path& root, std::size_t n) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() != ".jsonl") continue;
        files.emplace_back(it->last_write_time(ec), it->path());
    }
    const auto cut = std::min(n, files.size());
    std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(cut), files.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::int64_t lines = 0;
    for (std::size_t i = 0; i < cut; ++i)
        lines += countNewlines(files[i].second);
    return lines;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    const bool full = benchcorpus::takeFullFlag(argc, argv, args);
    std::printf("generating %s corpus...\n", full ? "full" : "small");
    const auto generated = generate(full ? kFull : kSmall);
    const auto& corpus = *generated;
    ClaudeCodeAdapter adapter(corpus.root);
    const auto tailSize = fs::file_size(corpus.tailLog);
    const auto tailLines = countNewlines(corpus.tailLog);
    std::printf("corpus: %zu MB in %s, read log %.0f MB with %lld lines\n",
                static_cast<std::size_t>(corpus.bytes >> 20), corpus.dir.path().c_str(),
                static_cast<double>(tailSize) / 1048576.0, static_cast<long long>(tailLines));
    const auto since = tailLines - 200;

    // Check once that the work measured is the real work.
    if (adapter.listSessions(50).size() != 50 || adapter.listSessions(200).size() != 200 ||
        adapter.readEvents(kTailSession, since, 200).size() != 200) {
        std::fprintf(stderr, "unexpected adapter results\n");
        return 1;
    }

    benchratio::registerTimed("listSessions(50)", [&] { return adapter.listSessions(50).size(); });
    benchratio::registerTimed("baseline list 50", [&] { return baselineList(corpus.root, 50); });
    benchratio::registerTimed("listSessions(200)", [&] { return adapter.listSessions(200).size(); });
    benchratio::registerTimed("baseline list 200", [&] { return baselineList(corpus.root, 200); });
    benchratio::registerTimed("readEvents(N-200, 200)",
                              [&] { return adapter.readEvents(kTailSession, since, 200).size(); });
    // Context: a read that maps a single line, and the walk alone.
    benchratio::registerTimed("readEvents(N-1, 1)",
                              [&] { return adapter.readEvents(kTailSession, tailLines - 1, 1).size(); });
    benchratio::registerTimed("probe", [&] { return adapter.probe().detail.size(); });
    benchratio::registerTimed("baseline read+count", [&] { return countNewlines(corpus.tailLog); });
    benchratio::registerTimed("floor read+count+UTF-8 check", [&] { return countNewlines(corpus.tailLog, true); });

    // Ratios are baseline time / adapter time: 1.0 is as fast as the baseline; 0.67 is 1.5 times slower.
    benchratio::runAndReport(
        static_cast<int>(args.size()), args.data(),
        {{"listSessions(50) vs walk+stat+read 50 newest", "listSessions(50)", "baseline list 50", 1 / 1.5},
         {"listSessions(200) vs walk+stat+read 200 newest", "listSessions(200)", "baseline list 200", 1 / 1.5},
         {"readEvents(N-200, 200) vs read+count", "readEvents(N-200, 200)", "baseline read+count", 1 / 1.3},
         {"  floor (read+count+UTF-8 check) vs read+count", "floor read+count+UTF-8 check", "baseline read+count"},
         {"  readEvents(N-200, 200) vs floor", "readEvents(N-200, 200)", "floor read+count+UTF-8 check"}});

    const double readRise =
        veqtest::peakRiseMiB([&] { benchmark::DoNotOptimize(adapter.readEvents(kTailSession, since, 200)); });
    const double copyRise =
        veqtest::peakRiseMiB([&] { benchmark::DoNotOptimize(platform::readRegularFile(corpus.tailLog)); });
    const double listRise = veqtest::peakRiseMiB([&] { benchmark::DoNotOptimize(adapter.listSessions(200)); });
    std::printf("peak memory rise: readEvents %.1f MiB on a %.0f MiB log (one whole copy: %.1f MiB); "
                "listSessions(200) %.1f MiB\n",
                readRise, static_cast<double>(tailSize) / 1048576.0, copyRise, listRise);
    return 0;
}
