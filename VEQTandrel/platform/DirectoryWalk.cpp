#include "VEQTandrel/platform/DirectoryWalk.h"

#include "VEQTandrel/platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// One open directory being listed: its descriptor and a buffer of entries straight from the kernel.
// getdents64 is used rather than readdir because opendir adds two system calls per directory.
class DirectoryListing {
  public:
    explicit DirectoryListing(UniqueFd fd)
        : fd_(std::move(fd)), buffer_(std::make_unique<std::uint64_t[]>(kWords)) {}

    int fd() const { return fd_.get(); }
    // The next entry, or null at the end of the directory or on a read error.
    const dirent64* next() {
        if (pos_ == end_) {
            const ssize_t n = ::getdents64(fd_.get(), buffer_.get(), kWords * sizeof(std::uint64_t));
            if (n <= 0) return nullptr;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        // The kernel aligns every record for its type.
        const auto* entry =
            reinterpret_cast<const dirent64*>(reinterpret_cast<const char*>(buffer_.get()) + pos_);
        pos_ += entry->d_reclen;
        return entry;
    }

  private:
    static constexpr std::size_t kWords = 4096; // 32 KiB

    UniqueFd fd_;
    std::unique_ptr<std::uint64_t[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

bool isDirectoryEntry(int parentFd, const dirent64& entry) {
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
        DirectoryListing listing;
        std::size_t pathLength;
    };
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!rootFd) return false;
    std::vector<Level> levels;
    levels.push_back({DirectoryListing(std::move(rootFd)), 0});
    std::string relative;
    while (!levels.empty()) {
        auto& level = levels.back();
        const dirent64* entry = level.listing.next();
        if (!entry) {
            // End of the directory, or a read error: either way nothing more comes from it.
            levels.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const int parentFd = level.listing.fd();
        relative.resize(level.pathLength);
        if (!relative.empty()) relative += '/';
        relative += name;
        const bool isDirectory = isDirectoryEntry(parentFd, *entry);
        const auto action = visit(DirectoryEntry(parentFd, name, relative, isDirectory));
        if (action == WalkAction::stop) return true;
        if (action == WalkAction::skip || !isDirectory) continue;
        // O_NOFOLLOW: a directory swapped for a link after it was listed is not followed either.
        UniqueFd child(::openat(parentFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) levels.push_back({DirectoryListing(std::move(child)), relative.size()});
    }
    return true;
}

} // namespace platform
