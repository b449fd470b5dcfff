#include "VEQTandrel/platform/FileAside.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr int kMaxClashes = 100;

} // namespace

std::filesystem::path moveAside(const std::filesystem::path& file, std::string_view suffix, std::error_code& error) {
    error.clear();
    const std::string base = file.string() + std::string(suffix);
    for (int attempt = 0; attempt <= kMaxClashes; ++attempt) {
        const std::filesystem::path target = attempt == 0 ? base : base + "." + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            if (::chmod(target.c_str(), S_IRUSR | S_IWUSR) != 0) error = std::error_code(errno, std::generic_category());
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
