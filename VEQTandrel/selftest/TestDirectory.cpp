#include "VEQTandrel/selftest/TestDirectory.h"

#include "VEQTandrel/platform/SecureRandom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace veq {

std::filesystem::path TestDirectory::systemTemporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

TestDirectory::TestDirectory(std::string_view prefix) {
    const auto parent = systemTemporaryDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const auto uuid = platform::randomUUIDString();
        const auto name = uuid ? *uuid : std::to_string(::getpid()) + "-" + std::to_string(attempt);
        path_ = parent / (std::string(prefix) + name);
        // mkdir refuses an existing name, a dangling link included, so the directory is always new.
        if (::mkdir(path_.c_str(), 0700) == 0) {
            created_ = true;
            return;
        }
        if (errno != EEXIST) return;
    }
}

TestDirectory::~TestDirectory() {
    // A name that could not be made is not ours to remove.
    if (!created_) return;
    // remove_all never follows a link it meets inside the directory.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace veq
