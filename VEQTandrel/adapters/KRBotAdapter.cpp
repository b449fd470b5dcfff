#include "VEQTandrel/adapters/KRBotAdapter.h"

#include "VEQTandrel/adapters/KRBotArchive.h"
#include "VEQTandrel/adapters/KRBotRecords.h"
#include "VEQTandrel/adapters/KRBotWorkspace.h"
#include "VEQTandrel/adapters/LogSummarizer.h"
#include "VEQTandrel/adapters/RecordPeeker.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Graphemes.h"

#include <algorithm>
#include <chrono>

namespace veq {

namespace {

constexpr std::size_t kFallbackTitleCharacters = 8;

const std::string kNoArchiveDetail =
    "未找到 KR Bot 会话存档目录（已试：$VEQ_KRH_SESSIONS_ROOT、$KRH_HOME/sessions、~/.krh/sessions）。"
    "可能未安装 KR Bot，或存档在自定义路径（可用 VEQ_KRH_SESSIONS_ROOT 指定）。";

std::size_t atLeastOne(std::int64_t limit) { return static_cast<std::size_t>(std::max<std::int64_t>(1, limit)); }

} // namespace

KRBotAdapter::KRBotAdapter(std::optional<std::filesystem::path> sessionsRoot)
    : KRBotAdapter(std::move(sessionsRoot), ZstdHelper::shared()) {}

KRBotAdapter::KRBotAdapter(std::optional<std::filesystem::path> sessionsRoot,
                           std::shared_ptr<ZstdHelper::Decompressor> decompressor, UnixSecondsClock clock)
    : explicitRoot_(std::move(sessionsRoot)), decompressor_(std::move(decompressor)),
      now_(UnixTime::orSystem(std::move(clock))) {}

std::string KRBotAdapter::sourceDescription() const {
    return "官方文档化的本地会话存档（KRH sessions 目录下的 JSONL 日志）";
}

std::optional<std::filesystem::path> KRBotAdapter::resolveRoot() const {
    return KRBotArchive::resolveRoot(explicitRoot_);
}

ProbeResult KRBotAdapter::probe() {
    const auto root = resolveRoot();
    if (!root) return {AdapterHealth::offline, {}, kNoArchiveDetail};
    const auto candidates = KRBotArchive::discover(*root);
    if (candidates.empty()) return {AdapterHealth::offline, {}, "存档根存在（" + root->string() + "）但没有会话目录"};
    const auto compressed =
        std::count_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.compressed; });
    auto detail = "发现 " + std::to_string(candidates.size()) + " 个会话（" + root->string() + "），事件数按需统计";
    if (compressed > 0)
        detail += "；其中 " + std::to_string(compressed) + " 个为 zstd 压缩，" + decompressor_->diagnosis();
    return {AdapterHealth::online, {"read", "artifact"}, std::move(detail)};
}

std::vector<SessionSummary> KRBotAdapter::listSessions(std::int64_t limit) {
    const auto root = resolveRoot();
    if (!root) return {};
    return listNewest(KRBotArchive::discover(*root), limit);
}

std::optional<std::vector<SessionSummary>> KRBotAdapter::listOnlineSessions(std::int64_t limit) {
    const auto root = resolveRoot();
    if (!root) return std::nullopt;
    auto candidates = KRBotArchive::discover(*root);
    // No sessions: the probe would say offline.
    if (candidates.empty()) return std::nullopt;
    return listNewest(std::move(candidates), limit);
}

std::optional<ListedSessionEvents> KRBotAdapter::readListedSession(const std::string& sessionId, std::int64_t sinceSeq,
                                                                   std::int64_t limit, std::int64_t lookupLimit) {
    const auto root = resolveRoot();
    if (!root) return std::nullopt;
    const auto candidates = KRBotArchive::discover(*root);
    const auto byId = [&](const Candidate& candidate) { return candidate.id == sessionId; };
    // The events come from the first session of that id in discovery order, as a reading by id
    // finds it; the count from its entry among the newest that a listing would show.
    const auto first = std::find_if(candidates.begin(), candidates.end(), byId);
    if (first == candidates.end()) return std::nullopt;
    const auto newest = newestFirst(candidates, lookupLimit);
    const auto listed = std::find_if(newest.begin(), newest.end(), byId);
    if (listed == newest.end()) return std::nullopt;
    const auto summaries = summarize({*listed});
    const auto summary = summaries.find(listed->logURL.string());
    const auto count = summary == summaries.end() ? 0 : summary->second.count;
    return ListedSessionEvents{readEventsOf(*first, sessionId, sinceSeq, limit), count};
}

std::vector<KRBotAdapter::Candidate> KRBotAdapter::newestFirst(std::vector<Candidate> candidates, std::int64_t limit) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
    candidates.resize(std::min(candidates.size(), atLeastOne(limit)));
    return candidates;
}

std::vector<SessionSummary> KRBotAdapter::listNewest(std::vector<Candidate> candidates, std::int64_t limit) {
    candidates = newestFirst(std::move(candidates), limit);
    const auto summaries = summarize(candidates);
    std::vector<SessionSummary> list;
    list.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        const auto found = summaries.find(candidate.logURL.string());
        list.push_back(sessionSummary(candidate, found == summaries.end() ? nullptr : &found->second));
    }
    return list;
}

SessionSummary KRBotAdapter::sessionSummary(const Candidate& candidate, const LogSummary* summary) const {
    SessionSummary entry;
    entry.sessionId = candidate.id;
    entry.adapterId = id();
    if (summary && summary->title && !summary->title->empty())
        entry.title = *summary->title;
    else
        entry.title = std::string(platform::Graphemes::prefix(candidate.id, kFallbackTitleCharacters));
    entry.updatedAt = candidate.mtime;
    entry.eventCount = summary ? summary->count : 0;
    entry.workspace = workspaceName(summary ? summary->cwd : std::nullopt, candidate.dirKey);
    return entry;
}

ZstdHelper::SummaryMap KRBotAdapter::summarize(const std::vector<Candidate>& candidates) {
    ZstdHelper::SummaryMap summaries;
    std::vector<const Candidate*> pending;
    for (const auto& candidate : candidates) {
        const auto path = candidate.logURL.string();
        auto key = SummaryCache::key(candidate.logURL, candidate.mtime, candidate.size);
        if (auto cached = summaryCache_.find(path, key)) {
            summaries[path] = std::move(*cached);
        } else if (candidate.compressed) {
            pending.push_back(&candidate);
        } else if (auto read = summarizePlain(candidate)) {
            summaryCache_.store(path, std::move(key), *read);
            summaries[path] = std::move(*read);
        }
    }
    if (pending.empty()) return summaries;
    // Compressed logs go in one batch, newest first: a runtime serves them all with one start.
    std::vector<std::filesystem::path> logs;
    for (const auto* candidate : pending)
        logs.push_back(candidate->logURL);
    auto batch = decompressor_->summarizeBatch(logs);
    for (const auto* candidate : pending) {
        const auto path = candidate->logURL.string();
        const auto found = batch.find(path);
        if (found == batch.end()) continue;
        summaryCache_.store(path, SummaryCache::key(candidate->logURL, candidate->mtime, candidate->size),
                            found->second);
        summaries[path] = std::move(found->second);
    }
    return summaries;
}

std::optional<LogSummary> KRBotAdapter::summarizePlain(const Candidate& candidate) {
    // A log that fails in any way is listed as unreadable, and the others are listed all the same.
    try {
        return LogSummarizer::summarize(LogLineReader::plainFile(candidate.logURL),
                                        LogSummarizer::UserText::extractedFromData,
                                        LogLineReader::OpenEnd::notWrittenYet);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool KRBotAdapter::readLogLines(const Candidate& candidate, const LogLineReader::LineVisitor& visit) const {
    // A plain log may be read while the harness appends to it; a compressed one is written whole.
    if (!candidate.compressed)
        return LogLineReader::readLines(LogLineReader::plainFile(candidate.logURL), visit,
                                        LogLineReader::OpenEnd::notWrittenYet, KRBotRecords::isRecord);
    return LogLineReader::readLines(
        [&](const LogLineReader::ChunkSink& sink) { return decompressor_->streamFile(candidate.logURL, sink); }, visit);
}

std::vector<SessionEvent> KRBotAdapter::readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                                   std::int64_t limit) {
    const auto root = resolveRoot();
    if (!root) return {};
    // The id is only ever compared with names the walk found; it never becomes part of a path.
    const auto candidate = KRBotArchive::findSession(*root, sessionId);
    if (!candidate) return {};
    return readEventsOf(*candidate, sessionId, sinceSeq, limit);
}

std::vector<SessionEvent> KRBotAdapter::readEventsOf(const Candidate& candidate, const std::string& sessionId,
                                                     std::int64_t sinceSeq, std::int64_t limit) const {
    const auto maxEvents = atLeastOne(limit);
    const auto now = now_();
    std::vector<SessionEvent> events;
    RecordPeeker peeker;
    bool header = true;
    const bool read = readLogLines(candidate, [&](const LogLine& logLine) {
        if (header) {
            header = false;
            return LogLineReader::Visit::more;
        }
        // An overlong line is skipped like any line that is no record.
        if (logLine.overlong) return LogLineReader::Visit::more;
        const auto line = logLine.text;
        // Reading on from a late point skips most records; their "seq" alone decides that.
        if (sinceSeq > 0) {
            if (const auto seq = peeker.seq(line); seq && *seq < sinceSeq) return LogLineReader::Visit::more;
        }
        const auto record = jsonObject(line);
        if (!record) return LogLineReader::Visit::more;
        const auto* seqValue = record->if_contains("seq");
        const auto position = seqValue ? VEQJson::wholeNumber(*seqValue) : std::nullopt;
        if (position.value_or(static_cast<std::int64_t>(events.size())) < sinceSeq) return LogLineReader::Visit::more;
        events.push_back(parseEvent(*record, sessionId, now));
        return events.size() < maxEvents ? LogLineReader::Visit::more : LogLineReader::Visit::enough;
    });
    if (!read) return {};
    return events;
}

std::string KRBotAdapter::workspaceName(const std::optional<std::string>& cwd,
                                        const std::optional<std::string>& dirKey) {
    return KRBotWorkspace::workspaceName(cwd, dirKey);
}

std::string KRBotAdapter::decodeDirKey(std::string_view key) { return KRBotWorkspace::decodeDirKey(key); }

std::optional<boost::json::object> KRBotAdapter::jsonObject(std::string_view line) {
    return KRBotRecords::jsonObject(line);
}

std::string KRBotAdapter::extractText(const boost::json::value* value) { return KRBotRecords::extractText(value); }

SessionEvent KRBotAdapter::parseEvent(const boost::json::object& record, const std::string& sessionId,
                                      std::int64_t now) {
    return KRBotRecords::parseEvent(record, sessionId, now);
}

} // namespace veq
