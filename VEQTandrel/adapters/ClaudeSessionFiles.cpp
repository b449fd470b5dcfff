/*
 * Walks a directory tree for session logs and keeps each one as offsets into a single string of
 * joined relative paths. Both discover and find run the same walk and filter and record matches
 * through add; they differ only in when their callback stops the walk. The accessors then cut
 * views out of that string, so a view lasts no longer than the object it came from.
 */
#include "VEQTandrel/adapters/ClaudeSessionFiles.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/DirectoryWalk.h"

#include <functional>

namespace veq {

namespace {

constexpr std::string_view kExtension = "jsonl";

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only `text` is folded, so `lowerCase` must already be in lower case or nothing would
        // match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerCase[i]) return false;
    }
    return true;
}

// Hidden entries are passed over and hidden directories not entered. Names that are not UTF-8
// cannot travel to the phone, so they are passed over as well.
bool isVisible(std::string_view name) { return !name.empty() && name.front() != '.' && isValidUtf8(name); }

// The session id a visible name carries; absent when the name is no session log's.
std::optional<std::string_view> sessionIdFromVisibleName(std::string_view name) {
    // The last dot decides, so "a.b.JSONL" gives "a.b". A visible name never starts with a dot,
    // which keeps the id from being empty.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !equalsIgnoringAsciiCase(name.substr(dot + 1), kExtension))
        return std::nullopt;
    return name.substr(0, dot);
}

// Calls found(entry, sessionId) for every session log until it returns false.
void walkSessionFiles(const std::filesystem::path& root,
                      const std::function<bool(const platform::DirectoryEntry&, std::string_view)>& found) {
    platform::walkDirectoryTree(
        root,
        [&](const platform::DirectoryEntry& entry) {
            // This test comes before the extension test because sessionIdFromVisibleName relies on
            // it.
            if (!isVisible(entry.name())) return platform::WalkAction::skip;
            const auto sessionId = sessionIdFromVisibleName(entry.name());
            if (sessionId && !found(entry, *sessionId)) return platform::WalkAction::stop;
            return platform::WalkAction::proceed;
        },
        ClaudeSessionFiles::kMaxDepth);
}

} // namespace

std::optional<std::string_view> ClaudeSessionFiles::sessionIdFromName(std::string_view name) {
    if (!isVisible(name)) return std::nullopt;
    return sessionIdFromVisibleName(name);
}

void ClaudeSessionFiles::add(const platform::DirectoryEntry& entry, std::string_view sessionId, bool withStatus) {
    File file;
    // Taken before the append below, while the buffer's size is still where this path will start.
    // Offsets stay right when the growing buffer moves, which views would not.
    file.offset = static_cast<std::uint32_t>(paths_.size());
    file.length = static_cast<std::uint32_t>(entry.relativePath().size());
    // The name ends the path and the id begins the name: with offset 100, "proj/abc.jsonl" (14
    // bytes) and "abc.jsonl" (9), the id starts at 105 and is 3 long.
    file.idOffset = file.offset + file.length - static_cast<std::uint32_t>(entry.name().size());
    file.idLength = static_cast<std::uint32_t>(sessionId.size());
    if (withStatus) file.status = entry.status();
    paths_.append(entry.relativePath());
    files_.push_back(file);
}

ClaudeSessionFiles ClaudeSessionFiles::discover(const std::filesystem::path& root, bool withStatus) {
    ClaudeSessionFiles files(root);
    walkSessionFiles(root, [&](const platform::DirectoryEntry& entry, std::string_view sessionId) {
        files.add(entry, sessionId, withStatus);
        return true;
    });
    return files;
}

ClaudeSessionFiles ClaudeSessionFiles::find(const std::filesystem::path& root, std::string_view sessionId) {
    ClaudeSessionFiles files(root);
    walkSessionFiles(root, [&](const platform::DirectoryEntry& entry, std::string_view candidate) {
        // Returning true here means "not this one, walk on"; the comparison is case-sensitive,
        // unlike that of the extension.
        if (candidate != sessionId) return true;
        files.add(entry, candidate, false);
        return false;
    });
    return files;
}

std::string_view ClaudeSessionFiles::relativePath(std::size_t index) const {
    // `index` must be below size(), as it is not checked.
    return std::string_view(paths_).substr(files_[index].offset, files_[index].length);
}

std::string_view ClaudeSessionFiles::sessionId(std::size_t index) const {
    return std::string_view(paths_).substr(files_[index].idOffset, files_[index].idLength);
}

std::filesystem::path ClaudeSessionFiles::path(std::size_t index) const {
    return root_ / std::string(relativePath(index));
}

} // namespace veq
