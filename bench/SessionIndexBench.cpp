// Following sessions through the server against the shell tools a user would compare with: a paired
// test phone sends session.get and session.list over loopback TCP to a real server whose router
// holds the app's adapters (the harness first, with no archive here, then Claude Code).
//
//   - session.get of the last 200 events of a 150 MiB log among 300 logs of about 1 GB, warm, against
//     `tail -n 200` of that log; then after the log grew by a few lines, with what the call read.
//   - session.list(50) over those 300 logs against a stat walk (`find -printf`) plus `wc -l` of the
//     50 newest; and over 10,000 logs against the `find` stat walk alone.
//   - The same first calls with the logs' pages dropped from the page cache (cold).
//   - Peak memory while 10,000 logs are known.
//
// Every figure is the median of several runs; ratios are taken within one run of this program.
// Options: --quick (fewer runs, a smaller corpus: for checking that the program works), --keep
// (leave the corpora in TMPDIR).
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/server/MessageRouter.h"

#include "BenchServer.h"
#include "CorpusGenerators.h"
#include "support/ProcessMemory.h"
#include "support/TestPhone.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace veq;
using namespace veq::veqtest;
namespace fs = std::filesystem;

namespace {

struct Options {
    bool quick = false;
    bool keep = false;
};

// ---- the shell tools ----

// Runs a program by absolute path with its output thrown away, and waits for it.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string which(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
    std::fprintf(stderr, "%s not found\n", name);
    std::exit(1);
}

// A stat walk of every log, as a user would list them by time.
void findStatWalk(const fs::path& root) {
    static const auto find = which("find");
    run({find, root.string(), "-name", "*.jsonl", "-printf", "%T@ %p\n"});
}

// The stat walk, then the line counts of the `n` newest logs.
void walkAndCount(const fs::path& root, std::size_t n) {
    static const auto wc = which("wc");
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    findStatWalk(root);
    // The walk's answer, gathered in this process: the tool's output is not parsed.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".jsonl") files.emplace_back(entry.last_write_time(), entry.path().string());
    const auto cut = std::min(n, files.size());
    std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(cut), files.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> argv{wc, "-l"};
    for (std::size_t i = 0; i < cut; ++i)
        argv.push_back(files[i].second);
    run(argv);
}

// ---- measuring ----

double medianMs(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Drops the logs' pages from the page cache; nothing else on the machine is touched.
void dropFromPageCache(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct Goal {
    const char* label;
    double subjectMs;
    double baselineMs;
    double atMost; // subject / baseline; 0 when there is no goal
};

void report(const std::vector<Goal>& goals) {
    std::printf("\n%-66s %9s %9s %7s %6s %s\n", "subject / baseline", "subject", "baseline", "ratio", "goal", "");
    for (const auto& goal : goals) {
        const double ratio = goal.subjectMs / goal.baselineMs;
        if (goal.atMost > 0)
            std::printf("%-66s %7.2fms %7.2fms %7.3f %6.2f %s\n", goal.label, goal.subjectMs, goal.baselineMs, ratio,
                        goal.atMost, ratio <= goal.atMost ? "met" : "NOT MET");
        else
            std::printf("%-66s %7.2fms %7.2fms %7.3f %6s\n", goal.label, goal.subjectMs, goal.baselineMs, ratio, "-");
    }
}

// ---- corpora ----

// The corpora's folders, removed at the end unless --keep is given, also when the program stops early:
// exit() and the return from main destroy them like every static.
std::deque<ScratchDir>& corpora() {
    static std::deque<ScratchDir> made;
    return made;
}
bool keepCorpora = false;

fs::path makeCorpusDirectory(const char* name) {
    const auto prefix = std::string("veq-") + name + "-";
    return keepCorpora ? makeTempDirectory(prefix) : corpora().emplace_back(prefix).path();
}

// Logs shaped like Claude Code's, the one to follow the newest of all.
struct Tree {
    fs::path dir;
    fs::path root;
    fs::path followed;
    std::string followedId;
};

Tree makeTree(const char* name, int logs, int projects, double averageBytes, std::size_t followedBytes,
              bool subagents) {
    const auto dir = makeCorpusDirectory(name);
    Tree tree{dir, dir / "projects", {}, "followed-session"};
    std::mt19937_64 rng(7);
    const auto pool = benchcorpus::claude::makeLinePool(rng);
    std::uniform_real_distribution<double> spread(0.05, 1.95);
    const std::int64_t newest = benchcorpus::claude::kNewest;
    for (int i = 0; i < logs; ++i) {
        const auto project = "-home-dev-projects-app" + std::to_string(i % projects);
        const auto file = "7c1e4b2a-" + std::to_string(1000000 + i) + ".jsonl";
        const auto path = subagents && i % 10 == 0
                              ? tree.root / project / ("s" + std::to_string(i)) / "subagents" / file
                              : tree.root / project / file;
        const auto bytes = static_cast<std::size_t>(averageBytes * spread(rng));
        benchcorpus::claude::writeLog(path, bytes, pool, rng,
                                      newest - 1 - static_cast<std::int64_t>(rng() % 2'000'000));
    }
    tree.followed = tree.root / "-home-dev-projects-big" / (tree.followedId + ".jsonl");
    benchcorpus::claude::writeLog(tree.followed, followedBytes, pool, rng, newest);
    ::sync();
    return tree;
}

std::int64_t countLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// ---- the server and its phone ----

class Service {
public:
    explicit Service(const fs::path& claudeRoot, const fs::path& dir)
        : claude_(std::make_shared<ClaudeCodeAdapter>(claudeRoot)),
          server_(dir, {std::make_shared<KRBotAdapter>(dir / "no-archive"), claude_}) {
        phone_.timeout = std::chrono::seconds(300);
        if (!server_.connect(phone_)) throw std::runtime_error("phone did not connect");
    }
    ~Service() { phone_.channel().close(); }

    // The length of the answer's array `member`, or -1 when the call failed.
    long call(const char* method, boost::json::object params, const char* member) {
        const auto reply = phone_.call(++requestId_, method, std::move(params));
        if (!reply) return -1;
        const auto* data = reply->if_contains("data");
        if (!data || !data->is_object()) return -1;
        const auto* items = data->as_object().if_contains(member);
        return items && items->is_array() ? static_cast<long>(items->as_array().size()) : -1;
    }
    long get(const std::string& id, std::int64_t since) {
        return call("session.get", {{"session_id", id}, {"since_seq", since}, {"limit", 200}}, "events");
    }
    long list(std::int64_t limit) { return call("session.list", {{"limit", limit}}, "sessions"); }
    std::vector<std::string> listedIds(std::int64_t limit) {
        std::vector<std::string> ids;
        const auto reply = phone_.call(++requestId_, "session.list", {{"limit", limit}});
        const auto* data = reply ? reply->if_contains("data") : nullptr;
        const auto* sessions = data && data->is_object() ? data->as_object().if_contains("sessions") : nullptr;
        if (!sessions || !sessions->is_array()) return ids;
        for (const auto& session : sessions->as_array())
            if (const auto* id = session.as_object().if_contains("session_id"); id && id->is_string())
                ids.emplace_back(id->as_string());
        return ids;
    }
    // The adapter's part of a session.get, called directly.
    std::size_t readDirectly(const std::string& id, std::int64_t since) {
        const auto read = claude_->readListedSession(id, since, 200, MessageRouter::kSessionLookupLimit);
        return read ? read->events.size() : 0;
    }
    std::uint64_t bytesRead() const { return claude_->index().bytesRead(); }
    std::size_t indexed() const { return claude_->index().size(); }
    std::size_t indexBytes() const { return claude_->index().bytes(); }

private:
    std::shared_ptr<ClaudeCodeAdapter> claude_;
    BenchServer server_;
    TestPhone phone_{"BENCH-FOLLOWER"};
    std::int64_t requestId_ = 0;
};

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "unexpected result: %s\n", what);
    std::exit(1);
}

void measure(const Options& options) {
    const int runs = options.quick ? 5 : 21;
    std::vector<Goal> goals;

    std::printf("generating 300 logs of about %s with a followed log of %s...\n", options.quick ? "100 MB" : "1 GB",
                options.quick ? "15 MiB" : "150 MiB");
    const auto big =
        makeTree("follow", 299, 40, options.quick ? 300e3 : 2.85e6, (options.quick ? 15u : 150u) << 20, false);
    const auto lines = countLines(big.followed);
    const auto since = lines - 200;
    std::printf("followed log: %.0f MiB, %lld lines\n", static_cast<double>(fs::file_size(big.followed)) / 1048576.0,
                static_cast<long long>(lines));
    {
        // Cold: a service that knows nothing yet, with the logs out of the page cache.
        const int coldRuns = options.quick ? 1 : 5;
        // Only the call is timed: the service is made (and the cache dropped) before.
        const auto coldCall = [&](const std::function<void(Service&)>& call) {
            std::vector<double> times;
            for (int i = 0; i < coldRuns; ++i) {
                dropFromPageCache(big.root);
                Service cold(big.root, big.dir);
                times.push_back(medianMs(1, [&] { call(cold); }));
            }
            std::sort(times.begin(), times.end());
            return times[times.size() / 2];
        };
        const double coldGet =
            coldCall([&](Service& cold) { check(cold.get(big.followedId, since) == 200, "cold get"); });
        const double coldList = coldCall([&](Service& cold) { check(cold.list(50) == 50, "cold list"); });
        std::printf("cold, a new service with the logs out of the page cache: first session.get %.1f ms, first "
                    "session.list(50) %.1f ms\n",
                    coldGet, coldList);
    }
    Service service(big.root, big.dir);
    check(service.get(big.followedId, since) == 200, "warm-up get");
    check(service.list(50) == 50, "warm-up list");
    static const auto tail = which("tail");
    const auto followed = big.followed.string();
    const double get = medianMs(runs, [&] { check(service.get(big.followedId, since) == 200, "get"); });
    const double tailMs = medianMs(runs, [&] { run({tail, "-n", "200", followed}); });
    goals.push_back({"session.get(last 200) of the followed log / tail -n 200", get, tailMs, 3.0});
    const double direct = medianMs(runs, [&] { check(service.readDirectly(big.followedId, since) == 200, "direct"); });
    goals.push_back({"  the adapter's part of it, called directly / tail -n 200", direct, tailMs, 0});

    // The log grows by a few lines between calls, as while an agent works.
    std::mt19937_64 rng(11);
    const auto pool = benchcorpus::claude::makeLinePool(rng);
    std::uint64_t grownBytes = 0;
    std::uint64_t readBytes = 0;
    std::int64_t grownLines = lines;
    const double grown = [&] {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            std::string more;
            for (int line = 0; line < 3; ++line)
                more += pool[rng() % pool.size()];
            std::ofstream(big.followed, std::ios::binary | std::ios::app) << more;
            grownBytes += more.size();
            grownLines += 3;
            const auto before = service.bytesRead();
            const auto start = std::chrono::steady_clock::now();
            check(service.get(big.followedId, grownLines - 200) == 200, "get after growth");
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            readBytes += service.bytesRead() - before;
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }();
    goals.push_back({"session.get(last 200) after the log grew by 3 lines / tail -n 200", grown, tailMs, 0});
    std::printf("after growth: %llu bytes appended, %llu bytes of logs read by those calls\n",
                static_cast<unsigned long long>(grownBytes), static_cast<unsigned long long>(readBytes));

    const double list300 = medianMs(runs, [&] { check(service.list(50) == 50, "list"); });
    const double walkCount = medianMs(runs, [&] { walkAndCount(big.root, 50); });
    goals.push_back({"session.list(50) over 300 logs / stat walk + wc -l of the 50 newest", list300, walkCount, 0.5});

    std::printf("generating 10,000 logs...\n");
    const auto wide = makeTree("wide", 9999, 300, 10e3, 10e3, true);
    {
        Service service10k(wide.root, wide.dir);
        check(service10k.list(50) == 50, "warm-up list 10k");
        const double list10k = medianMs(runs, [&] { check(service10k.list(50) == 50, "list 10k"); });
        const double find10k = medianMs(runs, [&] { findStatWalk(wide.root); });
        goals.push_back({"session.list(50) over 10,000 logs / find stat walk", list10k, find10k, 0.6});

        // Memory while 10,000 logs are known: listings and reads of many of them.
        resetPeakResident();
        const auto before = processStatusKiB("VmRSS:");
        // The phone can read the 200 newest; the walk meets all 10,000 every time.
        const auto ids = service10k.listedIds(200);
        check(ids.size() == 200, "list 200");
        for (int round = 0; round < (options.quick ? 1 : 5); ++round)
            for (const auto& id : ids)
                check(service10k.get(id, 0) >= 0, "get 10k");
        const auto peak = processStatusKiB("VmHWM:");
        std::printf("memory with 10,000 logs known: peak %.1f MiB, goal at most 64 MiB: %s (%.1f MiB above the "
                    "%.1f MiB before); index: %zu logs, %.2f MiB (caps %zu logs, %zu MiB)\n",
                    static_cast<double>(peak) / 1024.0, peak <= 64 * 1024 ? "met" : "NOT MET",
                    static_cast<double>(peak - before) / 1024.0, static_cast<double>(before) / 1024.0,
                    service10k.indexed(), static_cast<double>(service10k.indexBytes()) / 1048576.0,
                    ClaudeLogIndex::kMaxLogs, ClaudeLogIndex::kMaxBytes >> 20);
    }
    report(goals);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        options.quick = options.quick || std::strcmp(argv[i], "--quick") == 0;
        options.keep = options.keep || std::strcmp(argv[i], "--keep") == 0;
    }
    if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    keepCorpora = options.keep;
    // Caught, so that the corpora go with the return from main.
    try {
        measure(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stopped: %s\n", e.what());
        return 1;
    }
    return 0;
}
