// Claude Code adapter against bare baselines on a generated projects tree.
//
// Default: a small corpus (200 logs, 10 KB to 5 MB, plus a 20 MB log to read from). With --full or
// VEQ_BENCH_FULL=1: 2,000 logs from 10 KB to 50 MB (about 1 GB) plus a 200 MB log. The corpus lives
// in a fresh directory under TMPDIR and is removed at the end.
#include "BenchRatio.h"
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/FileSystem.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct CorpusShape {
    int files;
    double smallest;
    double largest;
    double skew; // sizes grow as (i / files) ^ skew on a log scale
    double tailLogBytes;
};

constexpr CorpusShape kSmall{200, 10e3, 5e6, 4, 20e6};
constexpr CorpusShape kFull{2000, 10e3, 50e6, 14, 200e6};
constexpr std::int64_t kNewest = 1750000000;
constexpr const char* kTailSession = "tail-session-200mb";

// Words of a log's text; `foreignShare` of them are non-ASCII (Chinese, accents, symbols).
std::string randomText(std::mt19937_64& rng, std::size_t bytes, double foreignShare) {
    static const char* const kAscii[] = {"the",         "function",       "returns", "a",      "value",
                                         "when",        "called",         "with",    "config", "build",
                                         "error",       "path",           "line",    "{",      "}",
                                         "=",           "const",          "if",      "(x)",    "return;",
                                         "std::string", "src/main.cpp:42"};
    static const char* const kForeign[] = {"函数", "测试一下这个", "résumé", "✅", "──", "你好", "🚀", "naïve"};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    while (text.size() < bytes) {
        text += unit(rng) < foreignShare ? kForeign[rng() % std::size(kForeign)]
                                         : kAscii[rng() % std::size(kAscii)];
        text += (rng() % 12 == 0) ? "\n" : " ";
    }
    return text;
}

// Lines shaped like Claude Code's: user and assistant messages, tool calls and results with their
// metadata. Most bytes are ASCII code and command output; user messages are often Chinese.
std::vector<std::string> makeLinePool(std::mt19937_64& rng) {
    std::vector<std::string> pool;
    for (int i = 0; i < 600; ++i) {
        const auto size =
            static_cast<std::size_t>(80 + std::pow(static_cast<double>(rng() % 1000) / 1000.0, 3) * 8000);
        boost::json::object record;
        const int shape = i % 4;
        const bool fromAgent = shape == 1 || shape == 2;
        record["parentUuid"] = "5b0e9d7c-3f1a-4e2b-8c6d-" + std::to_string(200000000000 + i);
        record["isSidechain"] = false;
        record["userType"] = "external";
        record["cwd"] = "/home/dev/projects/app";
        record["sessionId"] = "0f3c2a9e-1b7d-4c55-9e61-" + std::to_string(100000000000 + i);
        record["version"] = "1.0.51";
        record["gitBranch"] = "main";
        record["type"] = fromAgent ? "assistant" : "user";
        record["uuid"] = "9a8b7c6d-5e4f-4a3b-2c1d-" + std::to_string(300000000000 + i);
        record["timestamp"] = "2025-06-14T10:" + std::to_string(10 + i % 50) + ":00.123Z";
        boost::json::array content;
        if (shape == 0)
            content.push_back({{"type", "text"}, {"text", randomText(rng, size / 4 + 20, 0.3)}});
        else if (shape == 1)
            content.push_back({{"type", "text"}, {"text", randomText(rng, size, 0.01)}});
        else if (shape == 2)
            content.push_back({{"type", "tool_use"},
                               {"id", "toolu_01"},
                               {"name", "Edit"},
                               {"input",
                                {{"file_path", "/home/dev/projects/app/src/main.cpp"},
                                 {"new_string", randomText(rng, size, 0.002)}}}});
        else
            content.push_back({{"type", "tool_result"},
                               {"tool_use_id", "toolu_01"},
                               {"content", randomText(rng, size, 0.002)}});
        record["message"] = {{"role", fromAgent ? "assistant" : "user"}, {"content", content}};
        if (fromAgent) record["message"].as_object()["usage"] = {{"input_tokens", 4}, {"output_tokens", 120}};
        pool.push_back(boost::json::serialize(record) + "\n");
    }
    return pool;
}

void writeLog(const fs::path& path, std::size_t bytes, const std::vector<std::string>& pool,
              std::mt19937_64& rng, std::int64_t mtime) {
    fs::create_directories(path.parent_path());
    std::string content;
    content.reserve(bytes + 16384);
    content += pool[0]; // a user record first, so the log has a title
    while (content.size() < bytes)
        content += pool[rng() % pool.size()];
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Corpus {
    fs::path dir;
    fs::path root;
    fs::path tailLog;
    std::int64_t tailLines = 0;
    std::uint64_t bytes = 0;
};

Corpus generate(const CorpusShape& shape) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veq-claude-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    Corpus corpus{pattern, fs::path(pattern) / "projects", {}, 0, 0};
    std::mt19937_64 rng(42);
    const auto pool = makeLinePool(rng);
    for (int i = 0; i < shape.files; ++i) {
        const double t = static_cast<double>(i) / (shape.files - 1);
        const auto bytes = static_cast<std::size_t>(
            shape.smallest * std::pow(shape.largest / shape.smallest, std::pow(t, shape.skew)));
        const auto project = "-home-dev-projects-app" + std::to_string(i % 40);
        auto name = "7c1e4b2a-" + std::to_string(1000000 + i) + ".jsonl";
        const auto path = i % 10 == 0
                              ? corpus.root / project / ("agent-" + std::to_string(i)) / "subagents" / name
                              : corpus.root / project / name;
        writeLog(path, bytes, pool, rng, kNewest - static_cast<std::int64_t>(rng() % (30 * 86400)));
        corpus.bytes += bytes;
    }
    // The big log to read from is the oldest, so the listings do not read it.
    corpus.tailLog = corpus.root / "-home-dev-projects-big" / (std::string(kTailSession) + ".jsonl");
    writeLog(corpus.tailLog, static_cast<std::size_t>(shape.tailLogBytes), pool, rng, kNewest - 90 * 86400);
    corpus.bytes += fs::file_size(corpus.tailLog);
    return corpus;
}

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
        if (checkUtf8 && !veq::isValidUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            ++lines;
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

// ---- peak memory ----

std::int64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}

// How far the resident set rose above its level before `work`, in MiB (the high-water mark is reset first).
template <class Work> double peakRiseMiB(Work work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = statusKiB("VmRSS:");
    work();
    return static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    bool full = std::getenv("VEQ_BENCH_FULL") && std::string(std::getenv("VEQ_BENCH_FULL")) == "1";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--full")
            full = true;
        else
            args.push_back(argv[i]);
    }
    std::printf("generating %s corpus...\n", full ? "full" : "small");
    const auto corpus = generate(full ? kFull : kSmall);
    ClaudeCodeAdapter adapter(corpus.root);
    const auto tailSize = fs::file_size(corpus.tailLog);
    const auto tailLines = countNewlines(corpus.tailLog);
    std::printf("corpus: %zu MB in %s, read log %.0f MB with %lld lines\n",
                static_cast<std::size_t>(corpus.bytes >> 20), corpus.dir.c_str(),
                static_cast<double>(tailSize) / 1048576.0, static_cast<long long>(tailLines));
    const auto since = tailLines - 200;

    // Check once that the work measured is the real work.
    if (adapter.listSessions(50).size() != 50 || adapter.listSessions(200).size() != 200 ||
        adapter.readEvents(kTailSession, since, 200).size() != 200) {
        std::fprintf(stderr, "unexpected adapter results\n");
        return 1;
    }

    auto reg = [](const char* name, auto work) {
        benchmark::RegisterBenchmark(name,
                                     [work](benchmark::State& state) {
                                         for (auto _ : state)
                                             benchmark::DoNotOptimize(work());
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    reg("listSessions(50)", [&] { return adapter.listSessions(50).size(); });
    reg("baseline list 50", [&] { return baselineList(corpus.root, 50); });
    reg("listSessions(200)", [&] { return adapter.listSessions(200).size(); });
    reg("baseline list 200", [&] { return baselineList(corpus.root, 200); });
    reg("readEvents(N-200, 200)", [&] { return adapter.readEvents(kTailSession, since, 200).size(); });
    // Context: a read that maps a single line, and the walk alone.
    reg("readEvents(N-1, 1)", [&] { return adapter.readEvents(kTailSession, tailLines - 1, 1).size(); });
    reg("probe", [&] { return adapter.probe().detail.size(); });
    reg("baseline read + count", [&] { return countNewlines(corpus.tailLog); });
    reg("floor read + count + UTF-8 check", [&] { return countNewlines(corpus.tailLog, true); });

    // Ratios are baseline time / adapter time: 1.0 is as fast as the baseline; 0.67 is 1.5 times slower.
    const auto rt = [](const char* name) { return std::string(name) + "/real_time"; };
    benchratio::runAndReport(static_cast<int>(args.size()), args.data(),
                             {{"listSessions(50) vs walk+stat+read 50 newest", rt("listSessions(50)"),
                               rt("baseline list 50"), 1 / 1.5},
                              {"listSessions(200) vs walk+stat+read 200 newest", rt("listSessions(200)"),
                               rt("baseline list 200"), 1 / 1.5},
                              {"readEvents(N-200, 200) vs read+count", rt("readEvents(N-200, 200)"),
                               rt("baseline read + count"), 1 / 1.3},
                              {"  floor (read+count+UTF-8 check) vs read+count",
                               rt("floor read + count + UTF-8 check"), rt("baseline read + count")},
                              {"  readEvents(N-200, 200) vs floor", rt("readEvents(N-200, 200)"),
                               rt("floor read + count + UTF-8 check")}});

    const double readRise =
        peakRiseMiB([&] { benchmark::DoNotOptimize(adapter.readEvents(kTailSession, since, 200)); });
    const double copyRise =
        peakRiseMiB([&] { benchmark::DoNotOptimize(platform::readRegularFile(corpus.tailLog)); });
    const double listRise = peakRiseMiB([&] { benchmark::DoNotOptimize(adapter.listSessions(200)); });
    std::printf("peak memory rise: readEvents %.1f MiB on a %.0f MiB log (one whole copy: %.1f MiB); "
                "listSessions(200) %.1f MiB\n",
                readRise, static_cast<double>(tailSize) / 1048576.0, copyRise, listRise);

    std::error_code ignored;
    fs::remove_all(corpus.dir, ignored);
    return 0;
}
