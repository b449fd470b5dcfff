#pragma once

#include "VEQTandrel/adapters/LogSummary.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace veq {

// Log summaries by "path|mtime|size", under a lock of their own that is held only for one lookup
// or one store. Only the newest key of each path is kept: a log that keeps growing leaves no trail
// of unreachable entries behind.
class SummaryCache {
public:
    static std::string key(const std::filesystem::path& log, std::int64_t mtime, std::int64_t size);

    std::optional<LogSummary> find(const std::string& path, const std::string& key) const;
    void store(const std::string& path, std::string key, LogSummary summary);
    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        LogSummary summary;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> byPath_;
};

} // namespace veq
