#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace veq {

namespace platform {

class Directory;

// One entry met by walkDirectoryTree; valid only during the visit call.
class DirectoryEntry {
public:
    DirectoryEntry(const Directory& parent, std::string_view name, std::string_view relativePath, bool isDirectory)
        : parent_(parent), name_(name), relativePath_(relativePath), isDirectory_(isDirectory) {}

    std::string_view name() const { return name_; }
    // The entry's path below the walk's root, components joined with "/".
    std::string_view relativePath() const { return relativePath_; }
    // A real directory; a link to one is not.
    bool isDirectory() const { return isDirectory_; }
    // Whole seconds since the epoch, truncated toward zero, links followed; absent when unreadable.
    std::optional<std::int64_t> modificationTime() const;

private:
    const Directory& parent_;
    std::string_view name_;
    std::string_view relativePath_;
    bool isDirectory_;
};

enum class WalkAction {
    proceed, // go on, entering the entry when it is a directory
    skip,    // go on without entering the entry
    stop,    // end the walk
};

// Walks the tree below `root` depth first, each directory's entries right after it, in the order
// the file system lists them. Links to directories are reported but never entered, and directories
// that cannot be opened or read are passed over. False when `root` is no readable directory.
bool walkDirectoryTree(const std::filesystem::path& root,
                       const std::function<WalkAction(const DirectoryEntry&)>& visit);

} // namespace platform

} // namespace veq
