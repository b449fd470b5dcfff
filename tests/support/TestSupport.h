#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace veqtest {

// A fresh directory under TMPDIR (or /tmp before the test environment is set up).
std::filesystem::path makeTempDirectory(std::string_view prefix);

// A directory removed with everything in it when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    // Named <prefix>XXXXXX, so that one left behind by a killed program can be told apart.
    explicit ScratchDir(std::string_view prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

private:
    std::filesystem::path path_;
};

// Writes a file, creating its parent directories.
void writeFile(const std::filesystem::path& path, std::string_view content);
std::string readFile(const std::filesystem::path& path);
unsigned filePermissions(const std::filesystem::path& path);

// Bytes this process has allocated and not yet freed (what the allocator keeps cached is not
// counted), under AddressSanitizer as without it.
std::size_t liveHeapBytes();

// True once `condition` holds, checked every millisecond, or false when `timeout` passes first: for
// state of another thread that announces no change of its own.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Collects the diagnostic log's lines (without their time stamps) while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

} // namespace veqtest

} // namespace veq
