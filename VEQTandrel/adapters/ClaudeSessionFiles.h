#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// One session log found below the projects root.
struct ClaudeSessionFile {
    std::filesystem::path path;
    std::string relativePath;
    std::string sessionId;
    // Whole Unix seconds; only filled in when asked for.
    std::optional<std::int64_t> modifiedAt;
};

// Where Claude Code keeps its session logs. Listing a session and finding it again go through the
// same rule: not hidden, in no hidden directory, a UTF-8 name ending in ".jsonl" in any letter case.
namespace ClaudeSessionFiles {

// The session id a log of this name carries; absent when the name is no session log's.
std::optional<std::string_view> sessionIdFromName(std::string_view name);

// Every session log below `root`, in the order the walk meets them. Empty when `root` is no directory.
std::vector<ClaudeSessionFile> discover(const std::filesystem::path& root, bool withModificationTimes);

// The first session log, in walk order, whose session id equals `sessionId` exactly.
std::optional<ClaudeSessionFile> find(const std::filesystem::path& root, std::string_view sessionId);

} // namespace ClaudeSessionFiles

} // namespace veq
