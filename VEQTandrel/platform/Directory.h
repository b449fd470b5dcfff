#pragma once

#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace platform {

// Calls onEntry(name, type) for every entry of the open directory but "." and "..", in the file
// system's order, with the type as the listing gives it (a DT_ value); false when the listing fails.
// The name is followed by a NUL byte in memory.
bool readDirectoryEntries(int fd, const std::function<void(std::string_view name, unsigned char type)>& onEntry);

// An open directory, for walking a tree with lookups relative to it: listing, opening a child
// directory and reading a child's status cost no walk of the full path.
class Directory {
public:
    enum class Type { directory, regular, symlink, other, unknown };

    struct Entry {
        std::string name;
        Type type = Type::unknown; // as the listing says; links are not followed
    };

    // Whether a link to a directory counts as the directory it names.
    enum class Links { follow, notFollowed };

    // Links are followed; absent when the path is no directory or cannot be opened.
    static std::optional<Directory> open(const std::filesystem::path& path);
    // A child by a name this directory listed.
    std::optional<Directory> openChild(std::string_view name, Links links = Links::follow) const;

    // Every entry but "." and "..", in the file system's order; absent when the listing fails.
    std::optional<std::vector<Entry>> entries() const;
    // The child's status, links followed.
    std::optional<FileStatus> childStatus(std::string_view name) const;
    // Whether the entry is a directory (a status read only when the listing cannot tell).
    bool isDirectory(const Entry& entry, Links links = Links::follow) const;

private:
    explicit Directory(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
    mutable bool listed_ = false;
};

} // namespace platform

} // namespace veq
