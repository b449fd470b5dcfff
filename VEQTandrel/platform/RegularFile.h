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
    // The size when the file was opened; it may grow while it is read.
    std::uint64_t sizeAtOpen() const { return sizeAtOpen_; }

private:
    RegularFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), sizeAtOpen_(size) {}

    UniqueFd fd_;
    std::uint64_t sizeAtOpen_ = 0;
};

} // namespace platform

} // namespace veq
