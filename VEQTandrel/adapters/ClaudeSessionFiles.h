#pragma once

#include "VEQTandrel/platform/RegularFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace platform {
class DirectoryEntry;
} // namespace platform

// The session logs below the projects root as one walk met them, in walk order. Listing a session
// and finding it again go through the same rule: not hidden, in no hidden directory, a UTF-8 name
// ending in ".jsonl" in any letter case, at most kMaxDepth levels below the root. Every log's place
// below the root lies in one shared buffer, so a walk over thousands of logs makes no path object
// per log; paths are made only for the logs that are read.
class ClaudeSessionFiles {
public:
    // Claude Code keeps its logs two to four levels down; a tree nested deeper is not followed.
    static constexpr std::size_t kMaxDepth = 32;

    // Every session log below `root`, with its status (links followed) when asked for. Empty when
    // `root` is no directory.
    static ClaudeSessionFiles discover(const std::filesystem::path& root, bool withStatus);
    // The first session log, in walk order, whose session id equals `sessionId` exactly; the walk
    // ends there.
    static ClaudeSessionFiles find(const std::filesystem::path& root, std::string_view sessionId);

    // The session id a log of this name carries; absent when the name is no session log's.
    static std::optional<std::string_view> sessionIdFromName(std::string_view name);

    std::size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    // The log's path below the root, components joined with "/".
    std::string_view relativePath(std::size_t index) const;
    std::string_view sessionId(std::size_t index) const;
    // Absent when the status was not asked for or could not be read.
    const std::optional<platform::FileStatus>& status(std::size_t index) const { return files_[index].status; }
    std::filesystem::path path(std::size_t index) const;

private:
    struct File {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t idOffset = 0;
        std::uint32_t idLength = 0;
        std::optional<platform::FileStatus> status;
    };

    explicit ClaudeSessionFiles(std::filesystem::path root) : root_(std::move(root)) {}

    // Appends the log met at `entry`, with its status when asked for.
    void add(const platform::DirectoryEntry& entry, std::string_view sessionId, bool withStatus);

    std::filesystem::path root_;
    std::string paths_;
    std::vector<File> files_;
};

} // namespace veq
