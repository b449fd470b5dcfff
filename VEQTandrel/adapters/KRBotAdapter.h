#pragma once

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/adapters/FileIdentity.h"
#include "VEQTandrel/adapters/LogLineReader.h"
#include "VEQTandrel/adapters/LogSummary.h"
#include "VEQTandrel/adapters/SummaryCache.h"
#include "VEQTandrel/adapters/ZstdHelper.h"
#include "VEQTandrel/platform/Clock.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// The Kestrune Harness session archive: root / project directory / session directory / log, where a
// log is session.jsonl or session.vN.jsonl, optionally zstd-compressed (".zstd"). Reads only; never
// writes into the archive. The archive is walked afresh on every call; only what summarising each
// log gave is kept (a summary, or that it has none), by path and file identity. Calls from several
// threads may overlap; a log that two of them need at once is read by one while the other waits.
class KRBotAdapter final : public AgentAdapter {
public:
    // One discovered session and the log chosen for it.
    struct Candidate {
        std::string id;               // the session directory's name
        std::filesystem::path logURL; // the chosen log
        bool compressed = false;      // the log's name ends with ".zstd"
        std::int64_t mtime = 0;       // the log's modification time, whole Unix seconds
        std::int64_t size = 0;        // the log's size in bytes
        std::string dirKey;           // the project directory's name
        // Which version of the log the walk saw; absent when its status could not be read.
        std::optional<FileIdentity> identity;
    };

    // An absent root is looked for on every call (VEQ_KRH_SESSIONS_ROOT, KRH_HOME, ~/.krh); a given
    // root is the only one ever used. Touches no file.
    explicit KRBotAdapter(std::optional<std::filesystem::path> sessionsRoot);
    KRBotAdapter(std::optional<std::filesystem::path> sessionsRoot,
                 std::shared_ptr<ZstdHelper::Decompressor> decompressor, platform::Clock clock = {});

    std::string id() const override { return "krh"; }
    std::string displayName() const override { return "Kestrune Harness"; }
    std::string sourceDescription() const override;

    ProbeResult probe() override;
    std::vector<SessionSummary> listSessions(std::int64_t limit) override;
    // The events whose seq is at least sinceSeq.
    std::vector<SessionEvent> readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                         std::int64_t limit) override;
    std::optional<std::vector<SessionSummary>> listOnlineSessions(std::int64_t limit) override;
    std::optional<ListedSessionEvents> readListedSession(const std::string& sessionId, std::int64_t sinceSeq,
                                                         std::int64_t limit, std::int64_t lookupLimit) override;

    // A short name for the session's working directory, from its header's cwd or else from its
    // project directory's key; possibly empty.
    static std::string workspaceName(const std::optional<std::string>& cwd, const std::optional<std::string>& dirKey);
    // A project directory's key with its "--" ends removed and its "~XXXX" escapes decoded.
    static std::string decodeDirKey(std::string_view key);

    static std::optional<boost::json::object> jsonObject(std::string_view line);
    static std::string extractText(const boost::json::value* value);
    static SessionEvent parseEvent(const boost::json::object& record, const std::string& sessionId, std::int64_t now);

private:
    std::optional<std::filesystem::path> resolveRoot() const;
    // Sorted by modification time, newest first (equal times keep discovery order), the first
    // max(1, limit) kept.
    static std::vector<Candidate> newestFirst(std::vector<Candidate> candidates, std::int64_t limit);
    std::vector<SessionSummary> listNewest(std::vector<Candidate> candidates, std::int64_t limit);
    ZstdHelper::SummaryMap summarize(const std::vector<Candidate>& candidates, const platform::CancelSignal& cancel);
    // Puts what the cache knows of the candidate's log into `summaries`; false when it knows nothing.
    bool summaryFromCache(const Candidate& candidate, ZstdHelper::SummaryMap& summaries) const;
    // Reads the logs (compressed ones in one batch), keeps what they gave and puts it into `summaries`.
    void readSummaries(const std::vector<const Candidate*>& candidates, ZstdHelper::SummaryMap& summaries,
                       const platform::CancelSignal& cancel);
    // What summarising a plain log found out; absent when nothing was (this process failed at it,
    // or a cancellation may have cut it short).
    static std::optional<SummaryCache::Answer> summarizePlain(const Candidate& candidate,
                                                              const platform::CancelSignal& cancel);
    std::vector<SessionEvent> readEventsOf(const Candidate& candidate, const std::string& sessionId,
                                           std::int64_t sinceSeq, std::int64_t limit,
                                           const platform::CancelSignal& cancel) const;
    bool readLogLines(const Candidate& candidate, const LogLineReader::LineVisitor& visit,
                      const platform::CancelSignal& cancel) const;
    SessionSummary sessionSummary(const Candidate& candidate, const LogSummary* summary) const;

    const std::optional<std::filesystem::path> explicitRoot_;
    const std::shared_ptr<ZstdHelper::Decompressor> decompressor_;
    const platform::Clock clock_;
    SummaryCache summaryCache_;
};

} // namespace veq
