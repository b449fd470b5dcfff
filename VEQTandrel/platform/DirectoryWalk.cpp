#include "VEQTandrel/platform/DirectoryWalk.h"

#include "VEQTandrel/platform/Directory.h"
#include "VEQTandrel/platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace veq {

namespace platform {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// One directory's entries: their names, each followed by a NUL byte, in one buffer.
struct Listing {
    struct Item {
        std::uint32_t offset;
        std::uint32_t length;
        unsigned char type;
    };
    std::string names;
    std::vector<Item> items;

    std::string_view name(const Item& item) const { return {names.data() + item.offset, item.length}; }
};

bool list(int fd, Listing& out) {
    out.names.clear();
    out.items.clear();
    return readDirectoryEntries(fd, [&](std::string_view name, unsigned char type) {
        out.items.push_back(
            {static_cast<std::uint32_t>(out.names.size()), static_cast<std::uint32_t>(name.size()), type});
        out.names.append(name);
        out.names.push_back('\0');
    });
}

// A directory of the descent: what it held and how far it has been visited. The first
// kHeldWalkDirectories levels stay open while the walk is below them; a deeper one is open only
// while it is the current directory, and is known by its device and inode so that climbing back
// to it through ".." can be checked.
struct Level {
    Listing listing;
    std::size_t next = 0;
    std::size_t pathLength = 0;
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
};

bool isDirectory(int fd, const Listing::Item& item, const char* name) {
    if (item.type == DT_DIR) return true;
    if (item.type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool isLevel(int fd, const Level& level) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode;
}

// The directory of levels[depth], below the held levels, reached again from the deepest held one
// along its path, each step checked.
UniqueFd reopen(const std::vector<Level>& levels, std::size_t depth, std::string_view path) {
    const auto held = kHeldWalkDirectories - 1;
    UniqueFd fd(::openat(levels[held].fd.get(), ".", kOpenFlags));
    for (std::size_t level = held + 1; fd && level <= depth; ++level) {
        const auto start = levels[level - 1].pathLength == 0 ? 0 : levels[level - 1].pathLength + 1;
        const std::string name(path.substr(start, levels[level].pathLength - start));
        fd = UniqueFd(::openat(fd.get(), name.c_str(), kOpenFlags | O_NOFOLLOW));
        if (fd && !isLevel(fd.get(), levels[level])) fd.reset();
    }
    return fd;
}

} // namespace

std::optional<FileStatus> DirectoryEntry::status() const {
    struct stat st {};
    // The name lies in the listing's buffer with a NUL byte after it.
    if (::fstatat(directoryFd_, name_.data(), &st, 0) != 0) return std::nullopt;
    return statusFrom(st);
}

bool walkDirectoryTree(const std::filesystem::path& root, const std::function<WalkAction(const DirectoryEntry&)>& visit,
                       std::size_t maxDepth) {
    std::vector<Level> levels(1);
    levels[0].fd = UniqueFd(::open(root.c_str(), kOpenFlags));
    if (!levels[0].fd || !list(levels[0].fd.get(), levels[0].listing)) return false;
    std::size_t depth = 0;
    std::string relative;
    while (true) {
        auto& level = levels[depth];
        if (level.next == level.listing.items.size()) {
            if (depth == 0) return true;
            if (depth > kHeldWalkDirectories) {
                // The parent was let go: climb back through "..", and check it is still the parent.
                auto& parent = levels[depth - 1];
                parent.fd = UniqueFd(::openat(level.fd.get(), "..", kOpenFlags));
                if (!parent.fd || !isLevel(parent.fd.get(), parent)) parent.fd = reopen(levels, depth - 1, relative);
                if (!parent.fd) return true;
            }
            level.fd.reset();
            --depth;
            continue;
        }
        const auto& item = level.listing.items[level.next++];
        const auto name = level.listing.name(item);
        relative.resize(level.pathLength);
        if (!relative.empty()) relative += '/';
        relative += name;
        const int fd = level.fd.get();
        const bool directory = isDirectory(fd, item, name.data());
        const auto action = visit(DirectoryEntry(fd, name, relative, directory, depth + 1));
        if (action == WalkAction::stop) return true;
        if (action == WalkAction::skip || !directory || depth + 1 >= maxDepth) continue;
        // O_NOFOLLOW: a directory swapped for a link after it was listed is not followed either.
        UniqueFd child(::openat(fd, name.data(), kOpenFlags | O_NOFOLLOW));
        if (!child) continue;
        struct stat st {};
        const bool held = depth + 1 < kHeldWalkDirectories;
        if (!held && ::fstat(child.get(), &st) != 0) continue;
        // `level`, `item` and `name` are not used past this point: the next level may move them.
        if (levels.size() == depth + 1) levels.emplace_back();
        auto& next = levels[depth + 1];
        if (!list(child.get(), next.listing)) continue;
        next.next = 0;
        next.pathLength = relative.size();
        next.device = st.st_dev;
        next.inode = st.st_ino;
        next.fd = std::move(child);
        if (depth >= kHeldWalkDirectories) levels[depth].fd.reset();
        ++depth;
    }
}

} // namespace platform

} // namespace veq
