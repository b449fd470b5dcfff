/*
 * Decompresses and summarises zstd logs along one of two paths, chosen by a detection whose result
 * is kept. When a zstd tool is found, logs are decoded in process by libzstd, piece by piece; when
 * a Node-capable runtime is found, a child process runs a script and its output is read back.
 * Batch summaries separate logs that failed from logs nothing was found out about, which are left
 * out of the outcomes. The free functions at the end go through one shared Decompressor, except
 * summarize, which takes text already decompressed.
 */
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

// Makes an Electron application's executable behave as plain Node; without it the application
// itself would start instead of the script.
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

// A null signal counts as never fired, so callers can pass their optional cancel straight through.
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
        // An empty candidate must stay empty: made absolute it would name the working directory.
        // If absolute fails it yields an empty path, which runDetection skips as well.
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
    // A missing, unusable or negative count becomes 0, which keeps LogSummary's promise that count
    // is never negative.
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
    // One member that is not an object discards the whole answer; runBatch then finds no entry for
    // its logs and records each as failed.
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
    // Starts at 2 for the array's brackets; each element adds its quoted, escaped length plus a
    // comma. A plain 10-character path adds 12 + 1 = 13, so the first one brings the size to 15.
    std::size_t size = 2;
    for (const auto& log : logs) {
        const auto element = VEQJson::serialize(boost::json::string(log.string())).size() + 1;
        // A single path over the limit still gets a group of its own, so no log is dropped and no
        // group is empty.
        if (groups.empty() || size + element > kMaxBatchArgumentBytes) {
            groups.emplace_back();
            size = 2;
        }
        groups.back().push_back(log);
        size += element;
    }
    return groups;
}

// Serialises the paths with the same string conversion that batchGroups measured, so its size
// estimate holds for the real argument.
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
    // A negative result is kept too, so a machine without a decompressor is not probed on every
    // call.
    cached_ = found;
    return found;
}

Detection Decompressor::runDetection(const platform::CancelSignal* cancel) const {
    // The tool is never run: an executable at one of these paths is enough to choose libzstd.
    // Tools come before runtimes because this check starts no child process.
    for (const auto& tool : config_.zstdToolPaths) {
        if (platform::isExecutableFile(tool)) return {true, "zstd", tool.string()};
    }
    for (const auto& runtime : runtimeCandidates(config_)) {
        // desc carries the runtime's path from here to streamFile and summarizeEach, which start
        // that executable again for the real work.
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
    // The probe script exits with 0 only when zlib has zstdDecompressSync, so the exit status is
    // the answer and the output is not looked at.
    return runRuntime(runtime, {"-e", Scripts::probe()}, kMaxProbeOutputBytes, config_.probeTimeLimit, cancel)
        .succeeded();
}

std::optional<std::string> Decompressor::runNodeDecompress(const std::filesystem::path& log,
                                                           const std::filesystem::path& runtime,
                                                           const platform::CancelSignal* cancel) const {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(log, ec);
    if (ec || !isRegularFile(absolute)) return std::nullopt;
    // Counted after the path checks and before the run, so a rejected path is not counted but a
    // failed run is.
    decodings_.fetch_add(1, std::memory_order_relaxed);
    // With -e, Node puts the first argument after the script at process.argv[1], where the script
    // looks for the log's path. The output limit is the same one the libzstd path uses.
    auto result = runRuntime(runtime, {"-e", Scripts::decompress(), absolute.string()}, LogLineReader::kMaxLogBytes,
                             config_.runTimeLimit, cancel);
    if (!result.succeeded()) return std::nullopt;
    return std::move(result.output);
}

// The in-process tier: the file decoded by libzstd, straight into the sink.
bool Decompressor::decodeWithLibzstd(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink) const {
    decodings_.fetch_add(1, std::memory_order_relaxed);
    const auto status = platform::ZstdDecoder::decodeFile(log, sink, LogLineReader::kMaxLogBytes);
    // A decoding stopped early counts as success: the sink ended it because it wanted no more, not
    // because the data failed.
    return status == platform::ZstdDecoder::Status::ok || status == platform::ZstdDecoder::Status::stopped;
}

bool Decompressor::streamFile(const std::filesystem::path& log, const LogLineReader::ChunkSink& sink,
                              const platform::CancelSignal* cancel) {
    const auto found = detect(cancel);
    // Checked after detect, which may have spent a long time probing, so that no decoding begins
    // for a caller that has already given up.
    if (fired(cancel)) return false;
    if (found.tool == "zstd") return decodeWithLibzstd(log, sink);
    if (found.tool == "node") {
        const auto content = runNodeDecompress(log, found.desc, cancel);
        if (!content) return false;
        // The runtime's output arrives here as one piece, fully in memory. The sink's answer is
        // ignored because nothing is left to stop.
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
    // Pieces gathered before a failure are dropped, so the caller gets the whole content or
    // nothing.
    if (!produced) return std::nullopt;
    return content;
}

SummaryMap Decompressor::summarizeBatch(const std::vector<std::filesystem::path>& logs,
                                        const platform::CancelSignal* cancel) {
    SummaryMap summaries;
    // Failed logs and logs left out both end up without an entry here; callers that must tell them
    // apart use summarizeEach.
    for (auto& [path, outcome] : summarizeEach(logs, cancel))
        if (outcome) summaries.emplace(path, std::move(*outcome));
    return summaries;
}

Outcomes Decompressor::summarizeEach(const std::vector<std::filesystem::path>& logs,
                                     const platform::CancelSignal* cancel) {
    if (logs.empty()) return {};
    const auto found = detect(cancel);
    if (found.tool == "zstd") return summarizeWithLibzstd(logs, cancel);
    if (found.tool == "node") return summarizeWithRuntime(logs, found.desc, cancel);
    Outcomes none;
    // Without a decompressor (found for good, not cut short) no compressed log can be summarised.
    if (!fired(cancel))
        for (const auto& log : logs)
            none.emplace(log.string(), std::nullopt);
    return none;
}

Outcomes Decompressor::summarizeWithLibzstd(const std::vector<std::filesystem::path>& logs,
                                            const platform::CancelSignal* cancel) const {
    Outcomes outcomes;
    for (const auto& log : logs) {
        // Leaving the loop keeps the outcomes already found and omits the remaining logs, so they
        // are not mistaken for logs that cannot be summarised.
        if (fired(cancel)) break;
        const auto source = [&](const LogLineReader::ChunkSink& sink) { return decodeWithLibzstd(log, sink); };
        auto summary = LogSummarizer::summarize(source, LogSummarizer::UserText::contentString,
                                                LogLineReader::OpenEnd::invalid, cancel);
        // Once the signal has fired, a failure may be its doing.
        if (!summary && fired(cancel)) break;
        outcomes.emplace(log.string(), std::move(summary));
    }
    return outcomes;
}

std::optional<Outcomes> Decompressor::runBatch(const std::vector<std::filesystem::path>& logs,
                                               const std::filesystem::path& runtime,
                                               const platform::CancelSignal* cancel, bool& decisive) const {
    decodings_.fetch_add(1, std::memory_order_relaxed);
    const auto result = runRuntime(runtime, {"-e", Scripts::summarizeBatch(), batchArgument(logs)},
                                   kMaxBatchOutputBytes, config_.runTimeLimit, cancel);
    using End = platform::ChildProcess::End;
    // Set before the success check, so the caller can read it after a failure. Other bad ends,
    // such as a failing exit, count against the logs.
    decisive = result.end != End::cancelled && result.end != End::notStarted;
    if (!result.succeeded()) return std::nullopt;
    auto answers = parseBatchOutput(result.output);
    // A log the run left out failed in it.
    Outcomes outcomes;
    for (const auto& log : logs) {
        const auto answer = answers.find(log.string());
        outcomes.emplace(log.string(), answer == answers.end() ? std::nullopt : std::optional(answer->second));
    }
    return outcomes;
}

Outcomes Decompressor::summarizeWithRuntime(const std::vector<std::filesystem::path>& logs,
                                            const std::filesystem::path& runtime,
                                            const platform::CancelSignal* cancel) const {
    // The runtime gets absolute paths of regular files; its answers go back under the paths as given.
    Outcomes outcomes;
    std::vector<std::filesystem::path> absolute;
    // Maps each absolute path to the spellings it was given in. From /logs, "a.zst" and
    // "/logs/a.zst" share one key, so the runtime decodes the file once and both names get the
    // answer.
    std::unordered_map<std::string, std::vector<std::string>> givenAs;
    for (const auto& log : logs) {
        std::error_code ec;
        auto path = std::filesystem::absolute(log, ec);
        if (ec || !isRegularFile(path)) {
            outcomes.emplace(log.string(), std::nullopt);
            continue;
        }
        auto& names = givenAs[path.string()];
        // The key was built from path above, so path can be moved away here; only its first
        // spelling adds it to the work list.
        if (names.empty()) absolute.push_back(std::move(path));
        names.push_back(log.string());
    }
    const auto take = [&](const Outcomes& found) {
        for (const auto& [path, outcome] : found)
            for (const auto& name : givenAs[path])
                outcomes.insert_or_assign(name, outcome);
    };
    for (const auto& group : batchGroups(absolute)) {
        bool decisive = true;
        if (const auto found = runBatch(group, runtime, cancel, decisive)) {
            take(*found);
            continue;
        }
        // The run says nothing about its logs, so they stay out of the outcomes and the next group
        // is tried.
        if (!decisive) continue;
        // A lone log has already been tried by itself, so its failure is final without a second
        // run. A failed group of 3 costs 1 + 3 = 4 runs.
        if (group.size() == 1) {
            take({{group.front().string(), std::nullopt}});
            continue;
        }
        // One log (a bomb, a runtime crash) can fail the run for all: each is tried alone, so that
        // only a log that fails by itself is found to fail.
        for (const auto& log : group) {
            if (const auto found = runBatch({log}, runtime, cancel, decisive))
                take(*found);
            else if (decisive)
                take({{log.string(), std::nullopt}});
        }
    }
    return outcomes;
}

std::shared_ptr<Decompressor> shared() {
    // The static is initialised once even when threads race here, so the free functions below
    // share one detection result and one decoding count.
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
    // The callback never asks to stop, so a false from feed comes from the stream itself; finish
    // is then skipped and the summary covers the lines added so far.
    if (stream.feed(text, add)) stream.finish(LogLineStream::OpenEnd::invalid, add);
    return summarizer.summary();
}

} // namespace ZstdHelper

} // namespace veq
