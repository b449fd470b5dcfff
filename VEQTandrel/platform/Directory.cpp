/*
 * Lists a directory and looks up its children relative to one open descriptor, so that descriptor,
 * not a path, fixes which directory is meant. Entries come from raw getdents64 records, and their
 * type byte usually settles what an entry is; a status call follows only where the type is a link
 * or unknown. Names given to openChild and childStatus must be single components, which keeps
 * lookups from leaving the directory.
 */
#include "VEQTandrel/platform/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veq {

namespace platform {
namespace {

// O_DIRECTORY makes the open fail on anything that is not a directory, and O_CLOEXEC keeps the
// descriptor out of programs started later.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Directory::Type typeOf(unsigned char type) {
    switch (type) {
    case DT_DIR: return Directory::Type::directory;
    case DT_REG: return Directory::Type::regular;
    case DT_LNK: return Directory::Type::symlink;
    case DT_UNKNOWN: return Directory::Type::unknown;
    default: return Directory::Type::other;
    }
}

// A child name must stay one component: a listed name always does, but nothing else gets through.
bool isComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

std::optional<Directory> Directory::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), kOpenFlags));
    if (!fd) return std::nullopt;
    return Directory(std::move(fd));
}

std::optional<Directory> Directory::openChild(std::string_view name, Links links) const {
    if (!isComponent(name)) return std::nullopt;
    // O_NOFOLLOW: a directory swapped for a link after it was listed is not followed either.
    const int flags = links == Links::follow ? kOpenFlags : kOpenFlags | O_NOFOLLOW;
    // A string_view need not end in a NUL byte, so the name is copied for the system call.
    UniqueFd fd(::openat(fd_.get(), std::string(name).c_str(), flags));
    if (!fd) return std::nullopt;
    return Directory(std::move(fd));
}

bool readDirectoryEntries(int fd, const std::function<void(std::string_view name, unsigned char type)>& onEntry) {
    // The buffer is cast to dirent64 records, which hold 64-bit fields, hence the alignment.
    alignas(8) char buffer[32768];
    while (true) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t offset = 0; offset < n;) {
            const auto* record = reinterpret_cast<const dirent64*>(buffer + offset);
            // Records vary in length, so d_reclen gives the step to the next: a record of 24 bytes
            // at offset 0 puts the next at 24. The name points into the buffer and is overwritten
            // by the next read, so a callback that keeps it must copy it.
            offset += record->d_reclen;
            const std::string_view name(record->d_name);
            if (name != "." && name != "..") onEntry(name, record->d_type);
        }
    }
}

std::optional<std::vector<Directory::Entry>> Directory::entries() const {
    // The read position belongs to the descriptor: a second listing starts again from the top.
    if (listed_ && ::lseek(fd_.get(), 0, SEEK_SET) != 0) return std::nullopt;
    // Set before reading, so that a listing that fails midway is also rewound next time.
    listed_ = true;
    std::vector<Entry> entries;
    const bool listed = readDirectoryEntries(fd_.get(), [&](std::string_view name, unsigned char type) {
        entries.push_back({std::string(name), typeOf(type)});
    });
    if (!listed) return std::nullopt;
    return entries;
}

std::optional<FileStatus> Directory::childStatus(std::string_view name) const {
    if (!isComponent(name)) return std::nullopt;
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, 0) != 0) return std::nullopt;
    return statusFrom(st);
}

bool Directory::isDirectory(const Entry& entry, Links links) const {
    if (entry.type == Type::directory) return true;
    if (links == Links::notFollowed) {
        // Here a link is settled as no directory by its type alone; only an unknown type needs the
        // status read, which does not follow links either.
        if (entry.type != Type::unknown || !isComponent(entry.name)) return false;
        struct stat st {};
        return ::fstatat(fd_.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (entry.type != Type::symlink && entry.type != Type::unknown) return false;
    // A link that leads nowhere has no status and so counts as no directory.
    const auto status = childStatus(entry.name);
    return status && status->directory;
}

} // namespace platform

} // namespace veq
