/*
 * Answers listing, health and event requests from the session archive. A call resolves the root,
 * has KRBotArchive find the candidates, and then summarises the newest logs for a listing or
 * streams one log line by line for its events. Summaries pass through summaryCache_, which
 * outlives the call and whose turns let one thread read a log while others wait for its answer. A
 * missing root, an unknown session or a failed reading shows as an empty or absent result, or as a
 * row with fallback values.
 */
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

// Counted in graphemes rather than bytes, so cutting an id does not split a character. The id
// abcdef0123 is titled abcdef01.
constexpr std::size_t kFallbackTitleCharacters = 8;

const std::string kNoArchiveDetail =
    "未找到 KR Bot 会话存档目录（已试：$VEQ_KRH_SESSIONS_ROOT、$KRH_HOME/sessions、~/.krh/sessions）。"
    "可能未安装 KR Bot，或存档在自定义路径（可用 VEQ_KRH_SESSIONS_ROOT 指定）。";

// Clamps before the cast, because -1 cast directly to size_t would become a huge count. Limits of
// 0 and -1 both give 1.
std::size_t atLeastOne(std::int64_t limit) { return static_cast<std::size_t>(std::max<std::int64_t>(1, limit)); }

} // namespace

KRBotAdapter::KRBotAdapter(std::optional<std::filesystem::path> sessionsRoot)
    : KRBotAdapter(std::move(sessionsRoot), ZstdHelper::shared()) {}

// The decompressor must not be null: probing, summarising and reading compressed logs all
// dereference it without a check.
KRBotAdapter::KRBotAdapter(std::optional<std::filesystem::path> sessionsRoot,
                           std::shared_ptr<ZstdHelper::Decompressor> decompressor, platform::Clock clock)
    : explicitRoot_(std::move(sessionsRoot)), decompressor_(std::move(decompressor)), clock_(std::move(clock)) {}

std::string KRBotAdapter::sourceDescription() const {
    return "官方文档化的本地会话存档（KRH sessions 目录下的 JSONL 日志）";
}

std::optional<std::filesystem::path> KRBotAdapter::resolveRoot() const {
    return KRBotArchive::resolveRoot(explicitRoot_);
}

// Works from the directory walk and reads no log lines, which is why the detail says that events
// are counted on demand. A root without sessions is offline too, but with its own explanation.
ProbeResult KRBotAdapter::probe() {
    const auto root = resolveRoot();
    if (!root) return {AdapterHealth::offline, {}, kNoArchiveDetail};
    const auto candidates = KRBotArchive::discover(*root);
    if (candidates.empty()) return {AdapterHealth::offline, {}, "存档根存在（" + root->string() + "）但没有会话目录"};
    const auto compressed =
        std::count_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.compressed; });
    auto detail = "发现 " + std::to_string(candidates.size()) + " 个会话（" + root->string() + "），事件数按需统计";
    // Whether zstd logs can be read matters only when there are some, so the decompressor is not
    // asked otherwise.
    if (compressed > 0)
        detail += "；其中 " + std::to_string(compressed) + " 个为 zstd 压缩，" +
                  decompressor_->diagnosis(cancelSignal().get());
    return {AdapterHealth::online, {"read", "artifact"}, std::move(detail)};
}

std::vector<SessionSummary> KRBotAdapter::listSessions(std::int64_t limit) {
    const auto root = resolveRoot();
    if (!root) return {};
    return listNewest(KRBotArchive::discover(*root), limit);
}

// Unlike listSessions, this keeps "offline" (absent) apart from a list, so one walk answers both
// the health question and the listing.
std::optional<std::vector<SessionSummary>> KRBotAdapter::listOnlineSessions(std::int64_t limit) {
    const auto root = resolveRoot();
    if (!root) return std::nullopt;
    auto candidates = KRBotArchive::discover(*root);
    // No sessions: the probe would say offline.
    if (candidates.empty()) return std::nullopt;
    return listNewest(std::move(candidates), limit);
}

// Needs one walk where a listing followed by a reading would need two. A session that exists but
// ranks 51st by modification time is absent when lookupLimit is 50.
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
    // This can be another directory than `first` when two projects hold the same id. If the one
    // discovered first has mtime 100 and the other 200, the events come from the former and the
    // count from the latter.
    const auto listed = std::find_if(newest.begin(), newest.end(), byId);
    if (listed == newest.end()) return std::nullopt;
    const auto cancel = cancelSignal();
    const auto summaries = summarize({*listed}, *cancel);
    const auto summary = summaries.find(listed->logURL.string());
    // A log without a summary counts 0 here, but its events are still read below.
    const auto count = summary == summaries.end() ? 0 : summary->second.count;
    return ListedSessionEvents{readEventsOf(*first, sessionId, sinceSeq, limit, *cancel), count};
}

std::vector<KRBotAdapter::Candidate> KRBotAdapter::newestFirst(std::vector<Candidate> candidates, std::int64_t limit) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
    // The minimum keeps resize from adding blank candidates: of 3 candidates, limit 10 keeps 3 and
    // limit 0 keeps 1.
    candidates.resize(std::min(candidates.size(), atLeastOne(limit)));
    return candidates;
}

std::vector<SessionSummary> KRBotAdapter::listNewest(std::vector<Candidate> candidates, std::int64_t limit) {
    // The cut comes before summarising, so logs beyond the limit are not read.
    candidates = newestFirst(std::move(candidates), limit);
    const auto summaries = summarize(candidates, *cancelSignal());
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
    // An empty title counts as none; otherwise the row would have nothing to show.
    if (summary && summary->title && !summary->title->empty())
        entry.title = *summary->title;
    else
        entry.title = std::string(platform::Graphemes::prefix(candidate.id, kFallbackTitleCharacters));
    entry.updatedAt = candidate.mtime;
    entry.eventCount = summary ? summary->count : 0;
    entry.workspace = workspaceName(summary ? summary->cwd : std::nullopt, candidate.dirKey);
    return entry;
}

// Works in three passes: take what the cache knows and the turns that are free, read those logs
// together, then wait for the logs other calls hold. The first pass does not wait for a turn,
// because two calls that each held one log and waited for the other's would block each other for
// good.
ZstdHelper::SummaryMap KRBotAdapter::summarize(const std::vector<Candidate>& candidates,
                                               const platform::CancelSignal& cancel) {
    ZstdHelper::SummaryMap summaries;
    std::vector<ReadTurns::Turn> turns;
    std::vector<const Candidate*> ours;
    std::vector<const Candidate*> othersReading;
    for (const auto& candidate : candidates) {
        if (summaryFromCache(candidate, summaries)) continue;
        auto turn = summaryCache_.turns().tryTake(candidate.logURL.string());
        if (!turn) {
            othersReading.push_back(&candidate);
            continue;
        }
        // A reading that ended just now may have stored it.
        if (summaryFromCache(candidate, summaries)) continue;
        turns.push_back(std::move(*turn));
        ours.push_back(&candidate);
    }
    readSummaries(ours, summaries, cancel);
    // Our turns must be given back before the loop below waits for others, or that deadlock could
    // arise here.
    turns.clear();
    // Logs another call was reading: its answer, unless the log changed since it looked.
    for (const auto* candidate : othersReading) {
        // Held to the end of the loop body, so it covers both the cache check and a reading that
        // may follow. One turn is held at a time.
        const auto turn = summaryCache_.turns().take(candidate->logURL.string());
        if (!summaryFromCache(*candidate, summaries)) readSummaries({candidate}, summaries, cancel);
    }
    return summaries;
}

// The cached answer has two levels: the outer says whether this version of the log is known, the
// inner whether it has a summary. A log known to have none returns true and adds nothing, so it is
// not read again. Without an identity nothing ties an answer to the log's present content, so the
// cache is passed by.
bool KRBotAdapter::summaryFromCache(const Candidate& candidate, ZstdHelper::SummaryMap& summaries) const {
    if (!candidate.identity) return false;
    const auto path = candidate.logURL.string();
    auto cached = summaryCache_.find(path, *candidate.identity);
    if (!cached) return false;
    if (*cached) summaries[path] = std::move(**cached);
    return true;
}

void KRBotAdapter::readSummaries(const std::vector<const Candidate*>& candidates, ZstdHelper::SummaryMap& summaries,
                                 const platform::CancelSignal& cancel) {
    ZstdHelper::Outcomes outcomes;
    std::vector<std::filesystem::path> compressed;
    for (const auto* candidate : candidates) {
        if (candidate->compressed)
            compressed.push_back(candidate->logURL);
        else if (auto outcome = summarizePlain(*candidate, cancel))
            outcomes.emplace(candidate->logURL.string(), std::move(*outcome));
    }
    // Compressed logs go in one batch, newest first: a runtime serves them all with one start.
    if (!compressed.empty()) outcomes.merge(decompressor_->summarizeEach(compressed, &cancel));
    // A log that cannot be summarised is kept as such too; one that nothing was found out about
    // (a cancelled reading) is only listed as unreadable.
    for (const auto* candidate : candidates) {
        const auto path = candidate->logURL.string();
        const auto found = outcomes.find(path);
        if (found == outcomes.end()) continue;
        // The cache must get the answer before the next line moves the summary out of it. The
        // identity is the one the walk saw before the reading, so a log that grew in between shows
        // another identity on the next walk and is read afresh.
        if (candidate->identity) summaryCache_.store(path, *candidate->identity, found->second);
        if (found->second) summaries[path] = std::move(*found->second);
    }
}

std::optional<SummaryCache::Answer> KRBotAdapter::summarizePlain(const Candidate& candidate,
                                                                 const platform::CancelSignal& cancel) {
    // A log that fails in any way is listed as unreadable, and the others are listed all the same.
    // A failure of this process (memory) or one a cancellation may have caused says nothing of the
    // log itself.
    try {
        auto summary = LogSummarizer::summarize(LogLineReader::plainFile(candidate.logURL),
                                                LogSummarizer::UserText::extractedFromData,
                                                LogLineReader::OpenEnd::notWrittenYet, &cancel);
        // The signal is asked only when there is no summary: one that was completed is kept even
        // if a cancellation arrives late.
        if (!summary && cancel.fired()) return std::nullopt;
        // Built in place so that the outer value is present even when the summary is empty. That
        // empty inner value is the finding "no summary", which readSummaries stores.
        return std::optional<SummaryCache::Answer>(std::in_place, std::move(summary));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool KRBotAdapter::readLogLines(const Candidate& candidate, const LogLineReader::LineVisitor& visit,
                                const platform::CancelSignal& cancel) const {
    // A plain log may be read while the harness appends to it; a compressed one is written whole.
    if (!candidate.compressed)
        return LogLineReader::readLines(LogLineReader::plainFile(candidate.logURL), visit,
                                        LogLineReader::OpenEnd::notWrittenYet, KRBotRecords::isRecord, &cancel);
    // The decompressor pushes its output into the sink, so both kinds of log go through the same
    // line reader and visitor.
    return LogLineReader::readLines(
        [&](const LogLineReader::ChunkSink& sink) {
            return decompressor_->streamFile(candidate.logURL, sink, &cancel);
        },
        visit, LogLineReader::OpenEnd::invalid, {}, &cancel);
}

std::vector<SessionEvent> KRBotAdapter::readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                                   std::int64_t limit) {
    const auto root = resolveRoot();
    if (!root) return {};
    // The id is only ever compared with names the walk found; it never becomes part of a path.
    const auto candidate = KRBotArchive::findSession(*root, sessionId);
    if (!candidate) return {};
    return readEventsOf(*candidate, sessionId, sinceSeq, limit, *cancelSignal());
}

std::vector<SessionEvent> KRBotAdapter::readEventsOf(const Candidate& candidate, const std::string& sessionId,
                                                     std::int64_t sinceSeq, std::int64_t limit,
                                                     const platform::CancelSignal& cancel) const {
    const auto maxEvents = atLeastOne(limit);
    const auto now = clock_.unixSeconds();
    std::vector<SessionEvent> events;
    RecordPeeker peeker;
    bool header = true;
    const bool read = readLogLines(
        candidate,
        [&](const LogLine& logLine) {
            // The first line is the log's header and not an event. This test comes before the
            // others, so the header is consumed even when it is overlong.
            if (header) {
                header = false;
                return LogLineReader::Visit::more;
            }
            // An overlong line is skipped like any line that is no record.
            if (logLine.overlong) return LogLineReader::Visit::more;
            const auto line = logLine.text;
            // Reading on from a late point skips most records; their "seq" alone decides that.
            if (sinceSeq > 0) {
                // When the peeker finds no seq the line is not dropped: the full parse below
                // decides.
                if (const auto seq = peeker.seq(line); seq && *seq < sinceSeq) return LogLineReader::Visit::more;
            }
            const auto record = jsonObject(line);
            if (!record) return LogLineReader::Visit::more;
            const auto* seqValue = record->if_contains("seq");
            const auto position = seqValue ? VEQJson::wholeNumber(*seqValue) : std::nullopt;
            // A record without a usable seq takes the number of events collected so far as its
            // position. With sinceSeq 0 it always passes; with sinceSeq 2 it passes once two
            // events have been collected and is skipped before that.
            if (position.value_or(static_cast<std::int64_t>(events.size())) < sinceSeq)
                return LogLineReader::Visit::more;
            events.push_back(parseEvent(*record, sessionId, now));
            return events.size() < maxEvents ? LogLineReader::Visit::more : LogLineReader::Visit::enough;
        },
        cancel);
    // A failed reading gives no events at all, even when some had been collected.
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
