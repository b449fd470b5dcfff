/*
 * Opens a path only if it proves to be a regular file, then hands out its bytes through repeated
 * read calls until one returns 0. Every refusal or failure in open gives the same empty result.
 */
#include "VEQTandrel/platform/RegularFileReader.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

std::optional<RegularFileReader> RegularFileReader::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check below then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return RegularFileReader(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::optional<std::size_t> RegularFileReader::read(std::span<char> buffer) {
    while (true) {
        // May return fewer bytes than asked for; only 0 for a non-empty buffer marks the end.
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::nullopt;
    }
}

} // namespace platform
