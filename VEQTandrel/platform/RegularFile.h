#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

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

// A regular file opened for reading in pieces. Opening never blocks: a FIFO, a device or a socket
// named like a file is refused before anything is read from it.
class RegularFile {
public:
    static std::optional<RegularFile> open(const std::filesystem::path& path);

    // Up to `capacity` bytes into `into`; 0 at the end of the file, -1 on a read error.
    ssize_t read(char* into, std::size_t capacity);
    std::int64_t size() const { return size_; }

private:
    RegularFile(UniqueFd fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}

    UniqueFd fd_;
    std::int64_t size_ = 0;
};

} // namespace platform
