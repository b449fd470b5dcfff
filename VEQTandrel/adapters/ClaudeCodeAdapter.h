#pragma once

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/adapters/ClaudeLogIndex.h"
#include "VEQTandrel/platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veq {

class ClaudeEventMapper;
class ClaudeSessionFiles;

// Serves the sessions of the Claude Code agent from its JSON-lines logs, one file per session in a
// tree of project directories. Every call walks the tree again; what it learnt of each log it read
// is kept in an index (shared by copies of the adapter), so an unchanged log is not read again and
// a growing one only as far as it grew. Calls from several threads may overlap; a log that two of
// them need at once is read by one while the other waits for its result.
class ClaudeCodeAdapter final : public AgentAdapter {
public:
    // Whole seconds of a modification date that cannot be read; sorts after every real one.
    static constexpr std::int64_t kDistantPast = -62135769600;
    // How many of a log's first lines may give its title, and how long a title may be in characters.
    static constexpr std::int64_t kTitleSearchLines = ClaudeLogIndex::kTitleSearchLines;
    static constexpr std::size_t kTitleCharacters = ClaudeLogIndex::kTitleCharacters;
    static constexpr std::size_t kFallbackTitleCharacters = 8;

    // Without a root, the logs are looked for in ~/.claude/projects. Without an index, the adapter
    // makes one of the standard size.
    explicit ClaudeCodeAdapter(std::optional<std::filesystem::path> projectsRoot = std::nullopt,
                               platform::Clock clock = {}, std::shared_ptr<ClaudeLogIndex> index = nullptr);

    std::string id() const override { return "claude-code"; }
    std::string displayName() const override { return "Claude Code"; }
    std::string sourceDescription() const override;

    ProbeResult probe() override;
    std::vector<SessionSummary> listSessions(std::int64_t limit) override;
    std::vector<SessionEvent> readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                         std::int64_t limit) override;
    std::optional<std::vector<SessionSummary>> listOnlineSessions(std::int64_t limit) override;
    std::optional<ListedSessionEvents> readListedSession(const std::string& sessionId, std::int64_t sinceSeq,
                                                         std::int64_t limit, std::int64_t lookupLimit) override;

    const std::filesystem::path& projectsRoot() const { return projectsRoot_; }
    const ClaudeLogIndex& index() const { return *index_; }

    // The display name of the project a log belongs to: the last dash-separated word of the first
    // directory below `root` (the log's own name when it lies directly in `root`).
    static std::string workspaceName(const std::filesystem::path& file, const std::filesystem::path& root);

private:
    // The positions of the `limit` newest logs, newest first; equal times keep the walk's order.
    static std::vector<std::size_t> newest(const ClaudeSessionFiles& files, std::int64_t limit);
    SessionSummary summarize(const ClaudeSessionFiles& files, std::size_t index, ClaudeEventMapper& mapper,
                             const platform::CancelSignal& cancel) const;
    std::vector<SessionSummary> summarizeNewest(const ClaudeSessionFiles& files, std::int64_t limit) const;
    std::vector<SessionEvent> readEventsOf(const ClaudeSessionFiles& files, std::size_t index,
                                           const std::string& sessionId, std::int64_t sinceSeq, std::int64_t limit,
                                           const platform::CancelSignal& cancel) const;

    std::filesystem::path projectsRoot_;
    platform::Clock clock_;
    std::shared_ptr<ClaudeLogIndex> index_;
};

} // namespace veq
