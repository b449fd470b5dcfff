#include "VEQTandrel/selftest/TestDirectory.h"

#include "VEQTandrel/platform/SecureRandom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace veq {

namespace {

// The directories that exist now. Each is made and entered, and removed and left, under the lock,
// so removeAll() sees every directory there is and none is half removed by its owner meanwhile.
struct Live {
    std::mutex mutex;
    std::set<std::filesystem::path> directories;
    bool removedAll = false;
};

Live& live() {
    static auto* registry = new Live; // outlives any thread still in a test when the process ends
    return *registry;
}

// How often removal is tried while something keeps adding to the directory.
constexpr int kRemovePasses = 8;

// A thread of the run that writes into the directory while it is being removed leaves it standing;
// a further pass takes what it added, and once the directory is gone nothing makes it again.
void removeTree(const std::filesystem::path& path) {
    for (int pass = 0; pass < kRemovePasses; ++pass) {
        // remove_all never follows a link it meets inside the directory.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) return;
    }
}

} // namespace

std::filesystem::path TestDirectory::systemTemporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

TestDirectory::TestDirectory(std::string_view prefix) {
    const auto parent = systemTemporaryDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    auto& registry = live();
    std::lock_guard lock(registry.mutex);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const auto uuid = platform::randomUUIDString();
        const auto name = uuid ? *uuid : std::to_string(::getpid()) + "-" + std::to_string(attempt);
        path_ = parent / (std::string(prefix) + name);
        if (registry.removedAll) return;
        // mkdir refuses an existing name, a dangling link included, so the directory is always new.
        if (::mkdir(path_.c_str(), 0700) == 0) {
            created_ = true;
            registry.directories.insert(path_);
            return;
        }
        if (errno != EEXIST) return;
    }
}

TestDirectory::~TestDirectory() {
    // A name that could not be made is not ours to remove.
    if (!created_) return;
    auto& registry = live();
    std::lock_guard lock(registry.mutex);
    if (registry.directories.erase(path_) > 0) removeTree(path_);
}

void TestDirectory::removeAll() {
    auto& registry = live();
    std::lock_guard lock(registry.mutex);
    registry.removedAll = true;
    for (const auto& path : registry.directories)
        removeTree(path);
    registry.directories.clear();
}

} // namespace veq
