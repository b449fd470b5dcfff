/*
 * Loads a regular file of bounded size into memory and sorts failures into kinds a caller can tell
 * apart. The checks run on the open descriptor, not the path, so the file examined is the one read
 * even if the path is replaced meanwhile.
 */
#include "VEQTandrel/platform/SmallFile.h"

#include "VEQTandrel/platform/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

SmallFileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
    using Kind = SmallFileRead::Kind;
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::unreadable, {}};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {Kind::unreadable, {}};
    if (!S_ISREG(st.st_mode)) return {Kind::notRegular, {}};
    // Checked before allocating, so an oversized file costs no memory; a size equal to maxBytes
    // passes.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return {Kind::tooLarge, {}};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {Kind::unreadable, {}};
        }
        // The file shrank after fstat; the resize below drops the unfilled tail.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return {Kind::ok, std::move(bytes)};
}

} // namespace platform
