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
                                          std::size_t maxOutput, std::chrono::milliseconds timeLimit) {
    platform::ChildProcess::Options options;
    options.executable = runtime;
    options.arguments = std::move(arguments);
    options.environment = {kRunAsNode};
    options.maxOutputBytes = maxOutput;
    options.timeLimit = timeLimit;
    return platform::ChildProcess::run(options);
}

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

// The in-process tier: the file decoded by libzstd, straight into the sink.
bool decodeWithLibzstd(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink) {
    const auto status = platform::ZstdDecoder::decodeFile(log, sink, LogLineReader::kMaxLogBytes);
    return status == platform::ZstdDecoder::Status::ok || status == platform::ZstdDecoder::Status::stopped;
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

// The paths as JSON arrays, each small enough to be one command-line argument.
std::vector<std::string> batchArguments(const std::vector<std::filesystem::path>& logs) {
    std::vector<std::string> arguments;
    boost::json::array batch;
    std::size_t size = 2;
    for (const auto& log : logs) {
        const auto element = VEQJson::serialize(boost::json::string(log.string()));
        if (!batch.empty() && size + element.size() + 1 > kMaxBatchArgumentBytes) {
            arguments.push_back(VEQJson::serialize(batch));
            batch.clear();
            size = 2;
        }
        batch.emplace_back(log.string());
        size += element.size() + 1;
    }
    if (!batch.empty()) arguments.push_back(VEQJson::serialize(batch));
    return arguments;
}

} // namespace

Decompressor::Decompressor(Config config) : config_(std::move(config)) {}

Detection Decompressor::detect() {
    // Held for the whole first detection, so a second thread waits for its result instead of
    // probing runtimes a second time.
    std::lock_guard lock(mutex_);
    if (!cached_) cached_ = runDetection();
    return *cached_;
}

Detection Decompressor::runDetection() const {
    for (const auto& tool : config_.zstdToolPaths) {
        if (platform::isExecutableFile(tool)) return {true, "zstd", tool.string()};
    }
    for (const auto& runtime : runtimeCandidates(config_)) {
        if (!runtime.empty() && platform::isExecutableFile(runtime) && probeNodeZstd(runtime))
            return {true, "node", runtime.string()};
    }
    return {false, "", std::string(kNoDecompressorReason)};
}

std::string Decompressor::diagnosis() {
    const auto found = detect();
    if (found.ok) return "解压器：" + found.tool;
    return "无 zstd 解压器（" + found.desc + "）";
}

bool Decompressor::probeNodeZstd(const std::filesystem::path& runtime) const {
    return runRuntime(runtime, {"-e", Scripts::probe()}, kMaxProbeOutputBytes, config_.probeTimeLimit).succeeded();
}

std::optional<std::string> Decompressor::runNodeDecompress(const std::filesystem::path& log,
                                                           const std::filesystem::path& runtime) const {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(log, ec);
    if (ec || !isRegularFile(absolute)) return std::nullopt;
    auto result = runRuntime(runtime, {"-e", Scripts::decompress(), absolute.string()}, LogLineReader::kMaxLogBytes,
                             config_.runTimeLimit);
    if (!result.succeeded()) return std::nullopt;
    return std::move(result.output);
}

bool Decompressor::streamFile(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink) {
    const auto found = detect();
    if (found.tool == "zstd") return decodeWithLibzstd(log, sink);
    if (found.tool == "node") {
        const auto content = runNodeDecompress(log, found.desc);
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

SummaryMap Decompressor::summarizeBatch(const std::vector<std::filesystem::path>& logs) {
    if (logs.empty()) return {};
    const auto found = detect();
    if (found.tool == "zstd") return summarizeWithLibzstd(logs);
    if (found.tool == "node") return summarizeWithRuntime(logs, found.desc);
    return {};
}

SummaryMap Decompressor::summarizeWithLibzstd(const std::vector<std::filesystem::path>& logs) const {
    SummaryMap summaries;
    for (const auto& log : logs) {
        const auto source = [&](const LogLineReader::ChunkSink& sink) { return decodeWithLibzstd(log, sink); };
        if (auto summary = LogSummarizer::summarize(source, LogSummarizer::UserText::contentString))
            summaries[log.string()] = std::move(*summary);
    }
    return summaries;
}

SummaryMap Decompressor::summarizeWithRuntime(const std::vector<std::filesystem::path>& logs,
                                              const std::filesystem::path& runtime) const {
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
    for (auto& argument : batchArguments(absolute)) {
        const auto result = runRuntime(runtime, {"-e", Scripts::summarizeBatch(), std::move(argument)},
                                       kMaxBatchOutputBytes, config_.runTimeLimit);
        if (!result.succeeded()) continue;
        for (auto& [path, summary] : parseBatchOutput(result.output)) {
            const auto given = givenAs.find(path);
            if (given == givenAs.end()) continue;
            for (const auto& name : given->second)
                summaries[name] = summary;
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
