/*
 * Gives tests temporary directories, file helpers, polling, a heap reading, captured log lines and
 * scoped environment variables. ScratchDir, LogCapture and ScopedEnv do their work in the
 * constructor and undo it in the destructor, so their effect lasts as long as the object. The log
 * sink and the environment belong to the whole process, so overlapping objects affect one another.
 */
#include "support/TestSupport.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/selftest/TestDirectory.h"

// The address and thread sanitizers each bring an allocator of their own, which counts for itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEQ_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEQ_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif

#if VEQ_TEST_SANITIZER_ALLOCATOR
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veq {

namespace veqtest {

std::filesystem::path makeTempDirectory(std::string_view prefix) {
    std::string pattern = (TestDirectory::systemTemporaryDirectory() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string that
    // ends in them.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
}

ScratchDir::ScratchDir() : ScratchDir("scratch-") {}

ScratchDir::ScratchDir(std::string_view prefix) : path_(makeTempDirectory(prefix)) {}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so they can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Access is added before the iterator steps into the folder, which it otherwise might not
        // be able to list. Links are left out because changing permissions follows them, possibly
        // to a folder outside the scratch directory.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    // The iterator visits only what is below path_, so the top folder needs its own call.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned filePermissions(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// The condition is tested at least once, even with a timeout of 0. Its own running time is not
// limited.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::size_t liveHeapBytes() {
#if VEQ_TEST_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    // glibc counts large blocks mapped on their own apart from those in its arenas, so both
    // figures are added.
    return info.uordblks + info.hblkhd;
#endif
}

LogCapture::LogCapture() {
    // The sink holds `this`, and the lock lets threads log while a test reads the lines.
    VEQDebug::setSinkForTesting([this](std::string_view line) {
        // Drop "[HH:mm:ss.SSS] ".
        const auto text = line.size() >= 15 ? line.substr(15) : line;
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    });
}

// Clears the sink instead of putting an earlier one back, so captures should not be nested.
LogCapture::~LogCapture() { VEQDebug::setSinkForTesting({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because changing the variable may invalidate getenv's pointer.
    // hadValue_ tells a variable set to nothing from one that was not set.
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        oldValue_ = old;
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// Nested objects for one name must end in reverse order, or an inner value is put back last.
ScopedEnv::~ScopedEnv() {
    if (hadValue_)
        ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

} // namespace veqtest

} // namespace veq
