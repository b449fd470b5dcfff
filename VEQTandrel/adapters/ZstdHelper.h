#pragma once

#include "VEQTandrel/adapters/LogLineReader.h"
#include "VEQTandrel/adapters/LogSummary.h"
#include "VEQTandrel/platform/CancelSignal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veq {

// Compressed harness logs. A decompressor is looked for once: a zstd tool at one of its usual
// paths (then logs are decoded in this process with libzstd, by the tool's rules), else a
// node-capable runtime whose zlib offers zstd (then the runtime does the work in a child process
// with a time limit).
namespace ZstdHelper {

inline constexpr std::string_view kNoDecompressorReason = "系统无 zstd CLI、KR Bot 运行时不可用";

// What detection found: tool "zstd" or "node" with the executable's path in desc, or not ok with
// the reason in desc.
struct Detection {
    bool ok = false;
    std::string tool;
    std::string desc;

    friend bool operator==(const Detection&, const Detection&) = default;
};

// Where detection looks and how long runtime children may take.
struct Config {
    std::vector<std::filesystem::path> zstdToolPaths{"/opt/homebrew/bin/zstd", "/usr/local/bin/zstd", "/usr/bin/zstd"};
    // Whether VEQ_KRH_NODE (read when detection runs) is the first runtime candidate.
    bool runtimeFromEnvironment = true;
    std::vector<std::filesystem::path> runtimePaths{
        "/Applications/Kestrune Harness.app/Contents/MacOS/Kestrune Harness"};
    std::chrono::milliseconds probeTimeLimit{10'000};
    std::chrono::milliseconds runTimeLimit{120'000};
};

using SummaryMap = std::unordered_map<std::string, LogSummary>;
// What was found out about each log, by its path: its summary, or that it cannot be summarised.
using Outcomes = std::unordered_map<std::string, std::optional<LogSummary>>;

// One detection slot and the operations that use it. Safe to share between threads: the first
// detect() runs once, every caller sees its one result. Every operation takes an optional
// cancellation: once it fires, a runtime child is killed and an in-process decoding stops at its
// next piece, and the operation fails as if the log could not be decoded.
class Decompressor {
public:
    explicit Decompressor(Config config = {});

    // A detection cut short by `cancel` is not kept: the next call detects again.
    Detection detect(const platform::CancelSignal* cancel = nullptr);
    // One line for the harness probe: "解压器：zstd", "解压器：node" or "无 zstd 解压器（<reason>）".
    std::string diagnosis(const platform::CancelSignal* cancel = nullptr);

    // The whole decompressed content, or absent.
    std::optional<std::string> decompressFile(const std::filesystem::path& log);
    // The decompressed content in pieces, for reading a log line by line; false when there is no
    // decompressor or the content could not all be produced. A sink that returns false stops the
    // decoding early (with the in-process decoder, at once).
    bool streamFile(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink,
                    const platform::CancelSignal* cancel = nullptr);

    // Summaries of compressed logs by their path; a log that cannot be summarised has no entry.
    SummaryMap summarizeBatch(const std::vector<std::filesystem::path>& logs,
                              const platform::CancelSignal* cancel = nullptr);
    // The same with what was found out about each log, for remembering: a log that fails is
    // judged by itself (a runtime run that fails as a whole for several logs is run again for each
    // alone). A log is left out when nothing was found out about it: the cancellation fired, or no
    // runtime could be started.
    Outcomes summarizeEach(const std::vector<std::filesystem::path>& logs,
                           const platform::CancelSignal* cancel = nullptr);

    bool probeNodeZstd(const std::filesystem::path& runtime, const platform::CancelSignal* cancel = nullptr) const;
    std::optional<std::string> runNodeDecompress(const std::filesystem::path& log, const std::filesystem::path& runtime,
                                                 const platform::CancelSignal* cancel = nullptr) const;

    // How many decodings it has begun: logs decoded in this process and runtime runs that decode
    // (probes not counted).
    std::uint64_t decodings() const { return decodings_.load(std::memory_order_relaxed); }

private:
    Detection runDetection(const platform::CancelSignal* cancel) const;
    bool decodeWithLibzstd(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink) const;
    Outcomes summarizeWithLibzstd(const std::vector<std::filesystem::path>& logs,
                                  const platform::CancelSignal* cancel) const;
    Outcomes summarizeWithRuntime(const std::vector<std::filesystem::path>& logs, const std::filesystem::path& runtime,
                                  const platform::CancelSignal* cancel) const;
    // One runtime run for `logs` (absolute paths): what it found out about each, or absent when the
    // run failed; `decisive` says whether such a failure is the logs' doing (not when the run was
    // cancelled or could not start).
    std::optional<Outcomes> runBatch(const std::vector<std::filesystem::path>& logs,
                                     const std::filesystem::path& runtime, const platform::CancelSignal* cancel,
                                     bool& decisive) const;

    const Config config_;
    std::mutex mutex_;
    std::optional<Detection> cached_;
    mutable std::atomic<std::uint64_t> decodings_{0};
};

// The process-wide decompressor with the standard configuration.
std::shared_ptr<Decompressor> shared();

Detection detect();
std::string diagnosis();
std::optional<std::string> decompressFile(const std::filesystem::path& log);
SummaryMap summarizeBatch(const std::vector<std::filesystem::path>& logs);

// The summary of one decompressed log's text, by the rules for compressed logs.
LogSummary summarize(std::string_view text);

} // namespace ZstdHelper

} // namespace veq
