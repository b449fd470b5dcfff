/*
 * Turns stat results into FileStatus values and opens regular files for reading. RegularFile::open
 * takes the status from the opened descriptor rather than from the path, so the type check, the
 * recorded status and later reads concern one file even if the path is replaced meanwhile. read
 * and readAt then use that descriptor, which the object owns.
 */
#include "VEQTandrel/platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veq {

namespace platform {

FileStatus statusFrom(const struct stat& st) {
    FileStatus status;
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    // tv_sec is the floor; before 1970 a fractional time truncates toward zero instead.
    status.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // For example, half a second before 1970-01-01 00:00:01 back past zero, at -1.5 s, is stored
    // as tv_sec -2 and tv_nsec 500000000: mtime becomes -1, while mtimeNanos below gives exactly
    // -1500000000.
    if (status.mtime < 0 && st.st_mtim.tv_nsec > 0) ++status.mtime;
    status.size = static_cast<std::int64_t>(st.st_size);
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    status.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
    status.ctimeNanos = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNanosPerSecond + st.st_ctim.tv_nsec;
    return status;
}

std::optional<FileStatus> fileStatus(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return statusFrom(st);
}

bool isExecutableFile(const std::filesystem::path& path) {
    const auto status = fileStatus(path);
    // The short-circuit matters: status is dereferenced only when present, and directories, which
    // can pass X_OK, are ruled out first.
    return status && status->regular && ::access(path.c_str(), X_OK) == 0;
}

std::optional<RegularFile> RegularFile::open(const std::filesystem::path& path, Refusal* refusal) {
    const auto refuse = [&](Refusal why) -> std::optional<RegularFile> {
        if (refusal) *refusal = why;
        return std::nullopt;
    };
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check below then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // errno is read before anything else can overwrite it; EACCES, for one, gives unreadable.
    if (!fd) return refuse(errno == ENOENT || errno == ENOTDIR ? Refusal::missing : Refusal::unreadable);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(Refusal::unreadable);
    if (!S_ISREG(st.st_mode)) return refuse(Refusal::notRegular);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return RegularFile(std::move(fd), statusFrom(st));
}

std::optional<std::size_t> RegularFile::read(std::span<char> into) {
    while (true) {
        const ssize_t n = ::read(fd_.get(), into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that arrives before any data is retried, not reported as a failure.
        if (errno != EINTR) return std::nullopt;
    }
}

std::optional<std::size_t> RegularFile::readAt(std::uint64_t offset, std::span<char> into) const {
    while (true) {
        // An offset at or past the end yields 0, as read does there.
        const ssize_t n = ::pread(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::nullopt;
    }
}

} // namespace platform

} // namespace veq
