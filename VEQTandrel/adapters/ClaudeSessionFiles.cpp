#include "VEQTandrel/adapters/ClaudeSessionFiles.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/DirectoryWalk.h"

#include <functional>

namespace veq {

namespace ClaudeSessionFiles {
namespace {

constexpr std::string_view kExtension = "jsonl";

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerCase[i]) return false;
    }
    return true;
}

// Hidden entries are passed over and hidden directories not entered. Names that are not UTF-8
// cannot travel to the phone, so they are passed over as well.
bool isVisible(std::string_view name) { return !name.empty() && name.front() != '.' && veq::isValidUtf8(name); }

// Calls found(entry, sessionId) for every session log until it returns false.
void walkSessionFiles(const std::filesystem::path& root,
                      const std::function<bool(const platform::DirectoryEntry&, std::string_view)>& found) {
    platform::walkDirectoryTree(root, [&](const platform::DirectoryEntry& entry) {
        if (!isVisible(entry.name())) return platform::WalkAction::skip;
        const auto sessionId = sessionIdFromName(entry.name());
        if (sessionId && !found(entry, *sessionId)) return platform::WalkAction::stop;
        return platform::WalkAction::proceed;
    });
}

ClaudeSessionFile makeFile(const std::filesystem::path& root, const platform::DirectoryEntry& entry,
                           std::string_view sessionId) {
    return {root / entry.relativePath(), std::string(entry.relativePath()), std::string(sessionId), std::nullopt};
}

} // namespace

std::optional<std::string_view> sessionIdFromName(std::string_view name) {
    if (!isVisible(name)) return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !equalsIgnoringAsciiCase(name.substr(dot + 1), kExtension))
        return std::nullopt;
    return name.substr(0, dot);
}

std::vector<ClaudeSessionFile> discover(const std::filesystem::path& root, bool withModificationTimes) {
    std::vector<ClaudeSessionFile> files;
    walkSessionFiles(root, [&](const platform::DirectoryEntry& entry, std::string_view sessionId) {
        files.push_back(makeFile(root, entry, sessionId));
        if (withModificationTimes) files.back().modifiedAt = entry.modificationTime();
        return true;
    });
    return files;
}

std::optional<ClaudeSessionFile> find(const std::filesystem::path& root, std::string_view sessionId) {
    std::optional<ClaudeSessionFile> match;
    walkSessionFiles(root, [&](const platform::DirectoryEntry& entry, std::string_view candidate) {
        if (candidate != sessionId) return true;
        match = makeFile(root, entry, candidate);
        return false;
    });
    return match;
}

} // namespace ClaudeSessionFiles

} // namespace veq
