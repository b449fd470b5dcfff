#include "VEQTandrel/platform/FileAside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace veq {

namespace platform {
namespace {

constexpr int kMaxClashes = 100;

// Owner-only, as fits what was moved. A link has no mode of its own: changing it would change
// whatever it points at, which may lie anywhere.
void restrictToOwner(const std::filesystem::path& moved, std::error_code& error) {
    struct stat st {};
    if (::lstat(moved.c_str(), &st) != 0) {
        error = std::error_code(errno, std::generic_category());
        return;
    }
    mode_t mode = 0;
    if (S_ISREG(st.st_mode)) {
        mode = S_IRUSR | S_IWUSR;
    } else if (S_ISDIR(st.st_mode)) {
        mode = S_IRWXU; // still searchable, so its content stays within reach
    } else {
        return;
    }
    if (::chmod(moved.c_str(), mode) != 0) error = std::error_code(errno, std::generic_category());
}

} // namespace

std::filesystem::path moveAside(const std::filesystem::path& file, std::string_view suffix, std::error_code& error) {
    error.clear();
    const std::string base = file.string() + std::string(suffix);
    for (int attempt = 0; attempt <= kMaxClashes; ++attempt) {
        const std::filesystem::path target = attempt == 0 ? base : base + "." + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            restrictToOwner(target, error);
            return target;
        }
        if (errno != EEXIST) {
            error = std::error_code(errno, std::generic_category());
            return {};
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

} // namespace platform

} // namespace veq
