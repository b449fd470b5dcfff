#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

namespace veq {

namespace platform {

// What the file system says about a path, links followed.
struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::int64_t mtime = 0; // whole seconds since 1970, truncated toward zero
    std::int64_t size = 0;
    // Which file it is and when it last changed, to tell a file that is still the same from one
    // that was replaced or rewritten.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtimeNanos = 0; // nanoseconds since 1970
    std::int64_t ctimeNanos = 0;
};

std::optional<FileStatus> fileStatus(const std::filesystem::path& path);
// The same from a status the system returned.
FileStatus statusFrom(const struct stat& st);
// A regular file (links followed) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// A regular file opened for reading front to back in pieces the caller chooses. Links are
// followed. Opening never blocks: a FIFO, a device, a socket or a directory named like a file is
// refused before anything is read from it.
class RegularFile {
public:
    // Why a file was not opened.
    enum class Refusal {
        missing,    // nothing at that path (or a parent is not a directory)
        notRegular, // a directory, FIFO, device or socket
        unreadable, // there, but it cannot be opened (permissions, a link loop, I/O error)
    };

    static std::optional<RegularFile> open(const std::filesystem::path& path, Refusal* refusal = nullptr);

    // Fills up to into.size() bytes: the number read, 0 at the end of the file, absent on a read error.
    std::optional<std::size_t> read(std::span<char> into);
    // Fills up to into.size() bytes from `offset` on, leaving the read position alone.
    std::optional<std::size_t> readAt(std::uint64_t offset, std::span<char> into) const;
    // The size when the file was opened; it may grow while it is read.
    std::uint64_t sizeAtOpen() const { return static_cast<std::uint64_t>(statusAtOpen_.size); }
    // The file's status when it was opened.
    const FileStatus& statusAtOpen() const { return statusAtOpen_; }

private:
    RegularFile(UniqueFd fd, FileStatus status) : fd_(std::move(fd)), statusAtOpen_(status) {}

    UniqueFd fd_;
    FileStatus statusAtOpen_;
};

} // namespace platform

} // namespace veq
