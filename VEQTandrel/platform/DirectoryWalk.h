#pragma once

#include "VEQTandrel/platform/RegularFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace veq {

namespace platform {

// One entry met by walkDirectoryTree; valid only during the visit call.
class DirectoryEntry {
public:
    DirectoryEntry(int directoryFd, std::string_view name, std::string_view relativePath, bool isDirectory,
                   std::size_t depth)
        : directoryFd_(directoryFd), name_(name), relativePath_(relativePath), isDirectory_(isDirectory),
          depth_(depth) {}

    std::string_view name() const { return name_; }
    // The entry's path below the walk's root, components joined with "/".
    std::string_view relativePath() const { return relativePath_; }
    // A real directory; a link to one is not.
    bool isDirectory() const { return isDirectory_; }
    // 1 for the root's own entries, 2 for theirs, and so on.
    std::size_t depth() const { return depth_; }
    // The entry's status, links followed; absent when it cannot be read.
    std::optional<FileStatus> status() const;

private:
    int directoryFd_;
    std::string_view name_;
    std::string_view relativePath_;
    bool isDirectory_;
    std::size_t depth_;
};

enum class WalkAction {
    proceed, // go on, entering the entry when it is a directory
    skip,    // go on without entering the entry
    stop,    // end the walk
};

// How many directories of a walk's descent stay open while it is below them.
inline constexpr std::size_t kHeldWalkDirectories = 16;

// Walks the tree below `root` depth first, each directory's entries right after it, in the order
// the file system lists them, down to `maxDepth` levels (entries deeper than that are not met).
// Links to directories are reported but never entered, and directories that cannot be opened or
// read are passed over. However deep the tree, the walk holds at most kHeldWalkDirectories + 2
// directories open: below the held levels it keeps only the current one and climbs back through
// "..", checked to be the directory it came from (else found again along its path). False when
// `root` is no readable directory.
bool walkDirectoryTree(const std::filesystem::path& root, const std::function<WalkAction(const DirectoryEntry&)>& visit,
                       std::size_t maxDepth);

} // namespace platform

} // namespace veq
