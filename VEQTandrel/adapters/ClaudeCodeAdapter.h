#pragma once

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veq {

class ClaudeEventMapper;
struct ClaudeSessionFile;

// Serves the sessions of the Claude Code agent from its JSON-lines logs, one file per session in a
// tree of project directories. Holds nothing that changes after construction: every call looks at
// the files again, so calls from several threads may overlap.
class ClaudeCodeAdapter final : public AgentAdapter {
public:
    // Whole seconds of a modification date that cannot be read; sorts after every real one.
    static constexpr std::int64_t kDistantPast = -62135769600;
    // How many of a log's first lines may give its title, and how long a title may be in characters.
    static constexpr std::int64_t kTitleSearchLines = 20;
    static constexpr std::size_t kTitleCharacters = 40;
    static constexpr std::size_t kFallbackTitleCharacters = 8;

    // Without a root, the logs are looked for in ~/.claude/projects.
    explicit ClaudeCodeAdapter(std::optional<std::filesystem::path> projectsRoot = std::nullopt,
                               UnixSecondsClock clock = {});

    std::string id() const override { return "claude-code"; }
    std::string displayName() const override { return "Claude Code"; }
    std::string sourceDescription() const override;

    ProbeResult probe() override;
    std::vector<SessionSummary> listSessions(std::int64_t limit) override;
    std::vector<SessionEvent> readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                         std::int64_t limit) override;

    const std::filesystem::path& projectsRoot() const { return projectsRoot_; }

    // The display name of the project a log belongs to: the last dash-separated word of the first
    // directory below `root` (the log's own name when it lies directly in `root`).
    static std::string workspaceName(const std::filesystem::path& file, const std::filesystem::path& root);

private:
    SessionSummary summarize(const ClaudeSessionFile& file, ClaudeEventMapper& mapper) const;
    std::int64_t now() const;

    std::filesystem::path projectsRoot_;
    UnixSecondsClock clock_;
};

} // namespace veq
