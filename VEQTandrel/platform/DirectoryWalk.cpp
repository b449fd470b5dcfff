#include "VEQTandrel/platform/DirectoryWalk.h"

#include "VEQTandrel/platform/Directory.h"

#include <string>
#include <vector>

namespace veq {

namespace platform {

std::optional<std::int64_t> DirectoryEntry::modificationTime() const {
    const auto status = parent_.childStatus(name_);
    if (!status) return std::nullopt;
    return status->mtime;
}

bool walkDirectoryTree(const std::filesystem::path& root,
                       const std::function<WalkAction(const DirectoryEntry&)>& visit) {
    // One open directory per level of the descent, with its listing and how far it has been visited.
    struct Level {
        Directory directory;
        std::vector<Directory::Entry> entries;
        std::size_t next = 0;
        std::size_t pathLength = 0;
    };
    auto rootDirectory = Directory::open(root);
    if (!rootDirectory) return false;
    auto rootEntries = rootDirectory->entries();
    if (!rootEntries) return false;
    std::vector<Level> levels;
    levels.push_back({std::move(*rootDirectory), std::move(*rootEntries), 0, 0});
    std::string relative;
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const auto& entry = level.entries[level.next++];
        relative.resize(level.pathLength);
        if (!relative.empty()) relative += '/';
        relative += entry.name;
        const bool isDirectory = level.directory.isDirectory(entry, Directory::Links::notFollowed);
        const auto action = visit(DirectoryEntry(level.directory, entry.name, relative, isDirectory));
        if (action == WalkAction::stop) return true;
        if (action == WalkAction::skip || !isDirectory) continue;
        auto child = level.directory.openChild(entry.name, Directory::Links::notFollowed);
        auto childEntries = child ? child->entries() : std::nullopt;
        // `level` is not used past this point: the push may move it.
        if (childEntries) levels.push_back({std::move(*child), std::move(*childEntries), 0, relative.size()});
    }
    return true;
}

} // namespace platform

} // namespace veq
