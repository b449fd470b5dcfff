/*
 * Two generators write synthetic session logs to disk and return a heap object that owns them.
 * Each seeds one random engine with a fixed number and passes it by reference through its helpers,
 * so adding or reordering a draw changes the data that follows. The claude generator renders a
 * pool of JSON lines once and fills its logs from it, while the krh generator writes fresh text
 * for each session and picks plain or compressed storage by the parity of its index. File times
 * come from constants, and must be set after the contents are written. Keep the returned object
 * for as long as its paths are in use.
 */
#pragma once

// The generated corpora the benchmarks read: a Claude Code projects tree (small by default, full
// with --full or VEQ_BENCH_FULL=1) and a Kestrune Harness archive of 1,000 sessions, half of them
// zstd-compressed. Both live in fresh directories under the temporary directory.
#include "VEQTandrel/core/VEQJson.h"

#include "support/TestSupport.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace benchcorpus {

// True when the full corpus is asked for (--full or VEQ_BENCH_FULL=1); the other arguments are
// left in `rest` for Google Benchmark.
inline bool takeFullFlag(int argc, char** argv, std::vector<char*>& rest) {
    // getenv gives null for an unset variable, so the pointer is tested before a string_view is
    // made from it. The match is exact: "1" turns the full corpus on, "true" does not.
    const char* fromEnvironment = std::getenv("VEQ_BENCH_FULL");
    bool full = fromEnvironment && std::string_view(fromEnvironment) == "1";
    for (int i = 0; i < argc; ++i) {
        // The loop starts at argv[0], so the program name stays the first entry of `rest`, where
        // an argument parser expects it.
        if (std::string(argv[i]) == "--full")
            full = true;
        else
            rest.push_back(argv[i]);
    }
    return full;
}

namespace claude {

namespace fs = std::filesystem;

// Sizes are in bytes, held as doubles because generate() interpolates them with pow. `files` must
// be at least 2, since a file's position is divided by files - 1.
struct CorpusShape {
    int files;
    double smallest;
    double largest;
    double skew; // sizes grow as (i / files) ^ skew on a log scale
    double tailLogBytes;
};

constexpr CorpusShape kSmall{200, 10e3, 5e6, 4, 20e6};
// The higher skew keeps nearly all logs small despite the 50 MB top: at nine tenths of the way,
// 0.9^14 is about 0.23 and 5000^0.23 about 7, which makes a log of roughly 70 KB.
constexpr CorpusShape kFull{2000, 10e3, 50e6, 14, 200e6};
// Seconds since the epoch, and the upper limit of the file times below. A constant keeps the order
// and spacing of the logs the same from run to run.
constexpr std::int64_t kNewest = 1750000000;
// The stem is the same for both shapes; with kSmall the log under it is about 20 MB, so take the
// size from tailLogBytes.
constexpr const char* kTailSession = "tail-session-200mb";

// Words of a log's text; `foreignShare` of them are non-ASCII (Chinese, accents, symbols).
inline std::string randomText(std::mt19937_64& rng, std::size_t bytes, double foreignShare) {
    static const char* const kAscii[] = {
        "the",         "function",       "returns", "a", "value", "when", "called", "with", "config", "build",
        "error",       "path",           "line",    "{", "}",     "=",    "const",  "if",   "(x)",    "return;",
        "std::string", "src/main.cpp:42"};
    // The share is counted in words, not bytes: one entry such as 函数 takes 6 bytes in UTF-8.
    static const char* const kForeign[] = {"函数", "测试一下这个", "résumé", "✅", "──", "你好", "🚀", "naïve"};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    // The length is tested before a word is added, so the text may run past `bytes` by part of a
    // word and its separator, and no multi-byte character is cut. Zero bytes gives an empty
    // string.
    while (text.size() < bytes) {
        text += unit(rng) < foreignShare ? kForeign[rng() % std::size(kForeign)] : kAscii[rng() % std::size(kAscii)];
        // About one separator in twelve is a newline. The JSON serializer escapes it, so a record
        // still takes one physical line.
        text += (rng() % 12 == 0) ? "\n" : " ";
    }
    return text;
}

// Lines shaped like Claude Code's: user and assistant messages, tool calls and results with their
// metadata. Most bytes are ASCII code and command output; user messages are often Chinese.
inline std::vector<std::string> makeLinePool(std::mt19937_64& rng) {
    std::vector<std::string> pool;
    for (int i = 0; i < 600; ++i) {
        // Cubing the draw favours short texts: a draw of 500 gives 80 + 0.125 * 8000 = 1080 bytes,
        // and the largest draw, 999, gives about 8056.
        const auto size = static_cast<std::size_t>(80 + std::pow(static_cast<double>(rng() % 1000) / 1000.0, 3) * 8000);
        boost::json::object record;
        // Shapes take turns: user text, assistant text, tool call, tool result. Entry 0 is thus a
        // user text, which writeLog relies on when it opens a log with pool[0].
        const int shape = i % 4;
        const bool fromAgent = shape == 1 || shape == 2;
        // Adding i to a twelve-digit base keeps the last group twelve digits wide for all 600
        // records.
        record["parentUuid"] = "5b0e9d7c-3f1a-4e2b-8c6d-" + std::to_string(200000000000 + i);
        record["isSidechain"] = false;
        record["userType"] = "external";
        record["cwd"] = "/home/dev/projects/app";
        record["sessionId"] = "0f3c2a9e-1b7d-4c55-9e61-" + std::to_string(100000000000 + i);
        record["version"] = "1.0.51";
        record["gitBranch"] = "main";
        record["type"] = fromAgent ? "assistant" : "user";
        record["uuid"] = "9a8b7c6d-5e4f-4a3b-2c1d-" + std::to_string(300000000000 + i);
        // The minute runs from 10 to 59, so it is valid and has two digits without padding.
        record["timestamp"] = "2025-06-14T10:" + std::to_string(10 + i % 50) + ":00.123Z";
        boost::json::array content;
        // Boost.JSON reads a braced list as an object when each element is a pair that starts with
        // a string, and as an array otherwise, so the nesting of braces matters here. User texts
        // are cut to a quarter: a size of 1080 becomes 290.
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
            content.push_back(
                {{"type", "tool_result"}, {"tool_use_id", "toolu_01"}, {"content", randomText(rng, size, 0.002)}});
        record["message"] = {{"role", fromAgent ? "assistant" : "user"}, {"content", content}};
        // as_object() throws on a value of another kind, so "message" has to be assigned first.
        if (fromAgent) record["message"].as_object()["usage"] = {{"input_tokens", 4}, {"output_tokens", 120}};
        pool.push_back(boost::json::serialize(record) + "\n");
    }
    return pool;
}

// The pool must not be empty: its first entry is read and its size is a divisor. The log is made
// of whole lines, so it ends up at or just above `bytes`.
inline void writeLog(const fs::path& path, std::size_t bytes, const std::vector<std::string>& pool,
                     std::mt19937_64& rng, std::int64_t mtime) {
    fs::create_directories(path.parent_path());
    std::string content;
    // The spare 16 KiB holds the last line's overrun without a reallocation.
    content.reserve(bytes + 16384);
    content += pool[0]; // a user record first, so the log has a title
    while (content.size() < bytes)
        content += pool[rng() % pool.size()];
    // The temporary stream is flushed and closed at the end of this statement. A named stream
    // still open at utimensat would write later and replace the file time set there.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Corpus {
    // Must stay above `root`, which is initialised from it; members are initialised in order of
    // declaration.
    veqtest::ScratchDir dir{"veq-claude-bench-"}; // removed with the corpus
    fs::path root = dir / "projects";
    fs::path tailLog;
    std::int64_t tailLines = 0;
    std::uint64_t bytes = 0;
};

inline std::unique_ptr<Corpus> generate(const CorpusShape& shape) {
    auto made = std::make_unique<Corpus>();
    auto& corpus = *made;
    std::mt19937_64 rng(42);
    const auto pool = makeLinePool(rng);
    for (int i = 0; i < shape.files; ++i) {
        // t runs from 0 for the first file to 1 for the last. With kSmall, t = 0.5 gives 0.5^4 =
        // 0.0625 and 500^0.0625 of about 1.47, so a log of some 14.7 KB.
        const double t = static_cast<double>(i) / (shape.files - 1);
        const auto bytes = static_cast<std::size_t>(shape.smallest *
                                                    std::pow(shape.largest / shape.smallest, std::pow(t, shape.skew)));
        const auto project = "-home-dev-projects-app" + std::to_string(i % 40);
        auto name = "7c1e4b2a-" + std::to_string(1000000 + i) + ".jsonl";
        // Multiples of 10 fall in projects 0, 10, 20 and 30, and no other i does, so those four
        // projects hold nothing but subagent logs.
        const auto path = i % 10 == 0 ? corpus.root / project / ("agent-" + std::to_string(i)) / "subagents" / name
                                      : corpus.root / project / name;
        // The age is below 30 days, which leaves the 90-day-old tail log as the oldest. It is
        // drawn before writeLog picks its lines.
        writeLog(path, bytes, pool, rng, kNewest - static_cast<std::int64_t>(rng() % (30 * 86400)));
        // Adds the requested size, a little under what is written; the tail log is counted by its
        // real size.
        corpus.bytes += bytes;
    }
    // The big log to read from is the oldest, so the listings do not read it.
    corpus.tailLog = corpus.root / "-home-dev-projects-big" / (std::string(kTailSession) + ".jsonl");
    writeLog(corpus.tailLog, static_cast<std::size_t>(shape.tailLogBytes), pool, rng, kNewest - 90 * 86400);
    corpus.bytes += fs::file_size(corpus.tailLog);
    return made;
}

} // namespace claude

namespace krh {

constexpr int kSessions = 1000;
// An odd count keeps project and storage kind independent: each project gets 40 sessions, 20 plain
// and 20 compressed. With an even count a project would hold one kind only.
constexpr int kProjects = 25;
constexpr std::int64_t kBaseTime = 1765000000;

inline std::string filler(std::mt19937& rng, std::size_t bytes) {
    static const std::string words[] = {"登录模块", "refactor", "校验逻辑", "function", "return", "会话",
                                        "import",   "测试用例", "const",    "导出",     "async",  "await",
                                        "乱码",     "config",   "{",        "}"};
    std::string text;
    while (text.size() < bytes) {
        text += words[rng() % std::size(words)];
        text += (rng() % 12 == 0) ? "\n" : " ";
    }
    return text;
}

struct Generated {
    veqtest::ScratchDir dir{"veq-krh-bench-"}; // removed with the archive
    std::filesystem::path root = dir.path();
    // Filled in index order, so the oldest compressed session comes first.
    std::vector<std::filesystem::path> compressed;
    // The largest session of each kind: id and number of records.
    std::string largestId[2];
    // Index 0 is for plain sessions and 1 for compressed ones. The session header is not counted
    // as a record.
    std::int64_t largestRecords[2] = {0, 0};
    // Uncompressed size of all sessions, the compressed ones included, whereas compressedBytes
    // covers the frames of the odd sessions alone.
    std::uint64_t plainBytes = 0;
    std::uint64_t compressedBytes = 0;
};

// Sizes: most sessions small, some medium, a few large; the ten newest are fixed so that every
// listing of ten meets two large logs (one plain, one compressed); odd sessions are compressed.
inline std::size_t sessionSize(int index, std::mt19937& rng) {
    // Entry 0 belongs to session 990, which is plain, and entry 1 to 991, which is compressed. At
    // 8 MiB both exceed what the random sizes can reach, so they become the largest of their
    // kinds.
    static const std::size_t newest[10] = {8 << 20,   8 << 20,   100 << 10, 50 << 10, 600 << 10,
                                           300 << 10, 150 << 10, 900 << 10, 20 << 10, 80 << 10};
    if (index >= kSessions - 10) return newest[index - (kSessions - 10)];
    // Of 100 draws, 75 give 10,000 to 149,999 bytes, 22 give 150,000 to 999,999, and 3 give
    // 4,000,000 to 7,999,999.
    const auto pick = rng() % 100;
    if (pick < 75) return 10'000 + rng() % 140'000;
    if (pick < 97) return 150'000 + rng() % 850'000;
    return 4'000'000 + rng() % 4'000'000;
}

inline std::string record(std::string_view type, std::int64_t seq, std::int64_t time, boost::json::object data) {
    return VEQJson::serialize(
        boost::json::object{{"type", type}, {"seq", seq}, {"time", time}, {"data", std::move(data)}});
}

inline std::string sessionLog(int index, std::size_t target, std::mt19937& rng, std::int64_t& records) {
    const auto id = "sess-" + std::to_string(index);
    std::string log = VEQJson::serialize(boost::json::object{
        {"type", "session/header"},
        {"version", 3},
        {"id", id},
        {"createdAt", kBaseTime + index},
        {"cwd", "/Users/x/kestrune-harness/default-workspace/Proj" + std::to_string(index % kProjects)}});
    log += '\n';
    std::int64_t seq = 0;
    // All records of a session share this time, so seq alone tells their order.
    const auto time = kBaseTime + index * 10;
    // Even sessions take seq 0 for a title and start their turns at 1; odd, compressed sessions
    // have no title and start at 0.
    if (index % 2 == 0)
        log += record("session/title", seq++, time, {{"title", "会话标题 " + std::to_string(index)}}) + "\n";
    // Whole turns of five records are added, so the log ends with turn/end and may pass the target
    // by nearly one turn.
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

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes, std::int64_t mtime) {
    std::filesystem::create_directories(path.parent_path());
    // As in writeLog, the stream has to be closed before the file time is set.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::unique_ptr<Generated> generate() {
    auto made = std::make_unique<Generated>();
    auto& g = *made;
    std::mt19937 rng(20240601);
    std::size_t largest[2] = {0, 0};
    for (int i = 0; i < kSessions; ++i) {
        std::int64_t records = 0;
        const auto log = sessionLog(i, sessionSize(i, rng), rng, records);
        // The directory name spells the header's cwd with dashes for slashes, so both must use the
        // same i % kProjects.
        const auto project = "--Users-x-kestrune-harness-default-workspace-Proj" + std::to_string(i % kProjects) + "--";
        const auto dir = g.root / project / ("sess-" + std::to_string(i));
        const auto mtime = kBaseTime + i;
        g.plainBytes += log.size();
        if (i % 2) {
            // ZSTD_compressBound is the worst case for this input, so the frame always fits; the
            // buffer is then cut to the length actually written.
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
        // A strict comparison keeps the older session when two are equal in size. Size, id and
        // record count are updated together so they describe the same session.
        if (log.size() > largest[kind]) {
            largest[kind] = log.size();
            g.largestId[kind] = "sess-" + std::to_string(i);
            g.largestRecords[kind] = records;
        }
    }
    ::sync();
    return made;
}

} // namespace krh

} // namespace benchcorpus

} // namespace veq
