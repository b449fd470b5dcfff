#include "VEQTandrel/adapters/ZstdHelper.h"

#include "VEQTandrel/adapters/LogLineStream.h"
#include "VEQTandrel/adapters/LogSummarizer.h"
#include "VEQTandrel/adapters/ZstdHelperScripts.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/ChildProcess.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/ZstdDecoder.h"

#include <algorithm>
#include <cstdlib>

namespace veq {

namespace ZstdHelper {
namespace {

constexpr std::size_t kMaxProbeOutputBytes = 1 << 20;
constexpr std::size_t kMaxBatchOutputBytes = 64 << 20;
// One argument may not exceed 128 KiB on Linux (MAX_ARG_STRLEN); larger batches are split.
constexpr std::size_t kMaxBatchArgumentBytes = 100 * 1024;

const std::pair<std::string, std::string> kRunAsNode{"ELECTRON_RUN_AS_NODE", "1"};

platform::ChildProcess::Result runRuntime(const std::filesystem::path& runtime, std::vector<std::string> arguments,
                                          std::size_t maxOutput, std::chrono::milliseconds timeLimit,
                                          const platform::CancelSignal* cancel) {
    platform::ChildProcess::Options options;
    options.executable = runtime;
    options.arguments = std::move(arguments);
    options.environment = {kRunAsNode};
    options.maxOutputBytes = maxOutput;
    options.timeLimit = timeLimit;
    options.cancel = cancel;
    return platform::ChildProcess::run(options);
}

bool fired(const platform::CancelSignal* cancel) { return cancel && cancel->fired(); }

// The runtime candidates in order: VEQ_KRH_NODE when set (empty too: it then fails the test for an
// executable file), then the configured paths. Relative paths are taken from the working directory.
std::vector<std::filesystem::path> runtimeCandidates(const Config& config) {
    std::vector<std::filesystem::path> candidates;
    if (config.runtimeFromEnvironment) {
        if (const char* fromEnvironment = std::getenv("VEQ_KRH_NODE")) candidates.emplace_back(fromEnvironment);
    }
    candidates.insert(candidates.end(), config.runtimePaths.begin(), config.runtimePaths.end());
    for (auto& candidate : candidates) {
        std::error_code ec;
        if (!candidate.empty() && candidate.is_relative()) candidate = std::filesystem::absolute(candidate, ec);
    }
    return candidates;
}

// The runtime opens logs by path, and opening a FIFO or reading a device would hold it until its
// time limit: it is only ever given regular files (links followed).
bool isRegularFile(const std::filesystem::path& path) {
    const auto status = platform::fileStatus(path);
    return status && status->regular;
}

LogSummary summaryFromMember(const boost::json::object& member) {
    LogSummary summary;
    if (const auto* n = member.if_contains("n"))
        summary.count = std::max<std::int64_t>(0, VEQJson::wholeNumber(*n).value_or(0));
    if (const auto t = VEQJson::stringMember(member, "t")) summary.title = std::string(*t);
    if (const auto c = VEQJson::stringMember(member, "c")) summary.cwd = std::string(*c);
    return summary;
}

SummaryMap parseBatchOutput(std::string_view output) {
    const auto value = VEQJson::parse(output);
    if (!value || !value->is_object()) return {};
    const auto& object = value->get_object();
    if (!std::all_of(object.begin(), object.end(), [](const auto& member) { return member.value().is_object(); }))
        return {};
    SummaryMap summaries;
    for (const auto& member : object)
        summaries[std::string(member.key())] = summaryFromMember(member.value().get_object());
    return summaries;
}

// The paths in groups, each small enough to be one command-line argument as a JSON array.
std::vector<std::vector<std::filesystem::path>> batchGroups(const std::vector<std::filesystem::path>& logs) {
    std::vector<std::vector<std::filesystem::path>> groups;
    std::size_t size = 2;
    for (const auto& log : logs) {
        const auto element = VEQJson::serialize(boost::json::string(log.string())).size() + 1;
        if (groups.empty() || size + element > kMaxBatchArgumentBytes) {
            groups.emplace_back();
            size = 2;
        }
        groups.back().push_back(log);
        size += element;
    }
    return groups;
}

std::string batchArgument(const std::vector<std::filesystem::path>& logs) {
    boost::json::array batch;
    for (const auto& log : logs)
        batch.emplace_back(log.string());
    return VEQJson::serialize(batch);
}

} // namespace

Decompressor::Decompressor(Config config) : config_(std::move(config)) {}

Detection Decompressor::detect(const platform::CancelSignal* cancel) {
    // Held for the whole first detection, so a second thread waits for its result instead of
    // probing runtimes a second time.
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    auto found = runDetection(cancel);
    // A runtime whose probe was killed may have been the one to find.
    if (!found.ok && fired(cancel)) return found;
    cached_ = found;
    return found;
}

Detection Decompressor::runDetection(const platform::CancelSignal* cancel) const {
    for (const auto& tool : config_.zstdToolPaths) {
        if (platform::isExecutableFile(tool)) return {true, "zstd", tool.string()};
    }
    for (const auto& runtime : runtimeCandidates(config_)) {
        if (!runtime.empty() && platform::isExecutableFile(runtime) && probeNodeZstd(runtime, cancel))
            return {true, "node", runtime.string()};
    }
    return {false, "", std::string(kNoDecompressorReason)};
}

std::string Decompressor::diagnosis(const platform::CancelSignal* cancel) {
    const auto found = detect(cancel);
    if (found.ok) return "解压器：" + found.tool;
    return "无 zstd 解压器（" + found.desc + "）";
}

bool Decompressor::probeNodeZstd(const std::filesystem::path& runtime, const platform::CancelSignal* cancel) const {
    return runRuntime(runtime, {"-e", Scripts::probe()}, kMaxProbeOutputBytes, config_.probeTimeLimit, cancel)
        .succeeded();
}

std::optional<std::string> Decompressor::runNodeDecompress(const std::filesystem::path& log,
                                                           const std::filesystem::path& runtime,
                                                           const platform::CancelSignal* cancel) const {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(log, ec);
    if (ec || !isRegularFile(absolute)) return std::nullopt;
    decodings_.fetch_add(1, std::memory_order_relaxed);
    auto result = runRuntime(runtime, {"-e", Scripts::decompress(), absolute.string()}, LogLineReader::kMaxLogBytes,
                             config_.runTimeLimit, cancel);
    if (!result.succeeded()) return std::nullopt;
    return std::move(result.output);
}

// The in-process tier: the file decoded by libzstd, straight into the sink.
bool Decompressor::decodeWithLibzstd(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink) const {
    decodings_.fetch_add(1, std::memory_order_relaxed);
    const auto status = platform::ZstdDecoder::decodeFile(log, sink, LogLineReader::kMaxLogBytes);
    return status == platform::ZstdDecoder::Status::ok || status == platform::ZstdDecoder::Status::stopped;
}

bool Decompressor::streamFile(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink,
                              const platform::CancelSignal* cancel) {
    const auto found = detect(cancel);
    if (fired(cancel)) return false;
    if (found.tool == "zstd") return decodeWithLibzstd(log, sink);
    if (found.tool == "node") {
        const auto content = runNodeDecompress(log, found.desc, cancel);
        if (!content) return false;
        sink(*content);
        return true;
    }
    return false;
}

std::optional<std::string> Decompressor::decompressFile(const std::filesystem::path& log) {
    std::string content;
    const bool produced = streamFile(log, [&](std::string_view piece) {
        content.append(piece);
        return true;
    });
    if (!produced) return std::nullopt;
    return content;
}

SummaryMap Decompressor::summarizeBatch(const std::vector<std::filesystem::path>& logs,
                                        const platform::CancelSignal* cancel) {
    if (logs.empty()) return {};
    const auto found = detect(cancel);
    if (found.tool == "zstd") return summarizeWithLibzstd(logs, cancel);
    if (found.tool == "node") return summarizeWithRuntime(logs, found.desc, cancel);
    return {};
}

SummaryMap Decompressor::summarizeWithLibzstd(const std::vector<std::filesystem::path>& logs,
                                              const platform::CancelSignal* cancel) const {
    SummaryMap summaries;
    for (const auto& log : logs) {
        if (fired(cancel)) break;
        const auto source = [&](const LogLineReader::ChunkSink& sink) { return decodeWithLibzstd(log, sink); };
        if (auto summary = LogSummarizer::summarize(source, LogSummarizer::UserText::contentString,
                                                    LogLineReader::OpenEnd::invalid, cancel))
            summaries[log.string()] = std::move(*summary);
    }
    return summaries;
}

std::optional<SummaryMap> Decompressor::runBatch(const std::vector<std::filesystem::path>& logs,
                                                 const std::filesystem::path& runtime,
                                                 const platform::CancelSignal* cancel) const {
    decodings_.fetch_add(1, std::memory_order_relaxed);
    const auto result = runRuntime(runtime, {"-e", Scripts::summarizeBatch(), batchArgument(logs)},
                                   kMaxBatchOutputBytes, config_.runTimeLimit, cancel);
    if (!result.succeeded()) return std::nullopt;
    return parseBatchOutput(result.output);
}

SummaryMap Decompressor::summarizeWithRuntime(const std::vector<std::filesystem::path>& logs,
                                              const std::filesystem::path& runtime,
                                              const platform::CancelSignal* cancel) const {
    // The runtime gets absolute paths; its answers go back under the paths as given.
    std::vector<std::filesystem::path> absolute;
    std::unordered_map<std::string, std::vector<std::string>> givenAs;
    for (const auto& log : logs) {
        std::error_code ec;
        auto path = std::filesystem::absolute(log, ec);
        if (ec || !isRegularFile(path)) continue;
        givenAs[path.string()].push_back(log.string());
        absolute.push_back(std::move(path));
    }
    SummaryMap summaries;
    const auto take = [&](const SummaryMap& answers) {
        for (const auto& [path, summary] : answers) {
            const auto given = givenAs.find(path);
            if (given == givenAs.end()) continue;
            for (const auto& name : given->second)
                summaries[name] = summary;
        }
    };
    for (const auto& group : batchGroups(absolute)) {
        if (const auto answers = runBatch(group, runtime, cancel)) {
            take(*answers);
            continue;
        }
        // One log (a bomb, a runtime crash) can fail the run for all: each is tried alone, so that
        // only a log that fails by itself goes without a summary.
        for (std::size_t i = 0; group.size() > 1 && i < group.size() && !fired(cancel); ++i) {
            if (const auto answers = runBatch({group[i]}, runtime, cancel)) take(*answers);
        }
    }
    return summaries;
}

std::shared_ptr<Decompressor> shared() {
    static const auto instance = std::make_shared<Decompressor>();
    return instance;
}

Detection detect() { return shared()->detect(); }
std::string diagnosis() { return shared()->diagnosis(); }
std::optional<std::string> decompressFile(const std::filesystem::path& log) { return shared()->decompressFile(log); }
SummaryMap summarizeBatch(const std::vector<std::filesystem::path>& logs) { return shared()->summarizeBatch(logs); }

LogSummary summarize(std::string_view text) {
    LogSummarizer summarizer(LogSummarizer::UserText::contentString);
    LogLineStream stream;
    const auto add = [&](const LogLine& line) {
        summarizer.addLine(line);
        return true;
    };
    if (stream.feed(text, add)) stream.finish(LogLineStream::OpenEnd::invalid, add);
    return summarizer.summary();
}

} // namespace ZstdHelper

} // namespace veq
