#include "VEQTandrel/platform/DirectoryWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle openDirectory(int fd) {
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return DirHandle(dir);
}

bool isDirectoryEntry(int parentFd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(parentFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::optional<std::int64_t> DirectoryEntry::modificationTime() const {
    const std::string name(name_);
    struct stat st {};
    if (::fstatat(parentFd_, name.c_str(), &st, 0) != 0) return std::nullopt;
    std::int64_t seconds = st.st_mtim.tv_sec;
    // tv_sec rounds toward the past; times before the epoch with a fraction move one second up.
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) ++seconds;
    return seconds;
}

bool walkDirectoryTree(const std::filesystem::path& root,
                       const std::function<WalkAction(const DirectoryEntry&)>& visit) {
    struct Level {
        DirHandle dir;
        std::size_t pathLength;
    };
    auto top = openDirectory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!top) return false;
    std::vector<Level> levels;
    levels.push_back({std::move(top), 0});
    std::string relative;
    while (!levels.empty()) {
        DIR* dir = levels.back().dir.get();
        const std::size_t base = levels.back().pathLength;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // End of the directory, or a read error: either way nothing more comes from it.
            levels.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        relative.resize(base);
        if (base > 0) relative += '/';
        relative += name;
        const int parentFd = ::dirfd(dir);
        const bool isDirectory = isDirectoryEntry(parentFd, *entry);
        const auto action = visit(DirectoryEntry(parentFd, name, relative, isDirectory));
        if (action == WalkAction::stop) return true;
        if (action == WalkAction::skip || !isDirectory) continue;
        // O_NOFOLLOW: a directory swapped for a link after readdir is not followed either.
        auto child = openDirectory(::openat(parentFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) levels.push_back({std::move(child), relative.size()});
    }
    return true;
}

} // namespace platform
