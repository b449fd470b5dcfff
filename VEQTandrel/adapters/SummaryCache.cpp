#include "VEQTandrel/adapters/SummaryCache.h"

namespace veq {

std::string SummaryCache::key(const std::filesystem::path& log, std::int64_t mtime, std::int64_t size) {
    return log.string() + "|" + std::to_string(mtime) + "|" + std::to_string(size);
}

std::optional<LogSummary> SummaryCache::find(const std::string& path, const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = byPath_.find(path);
    if (found == byPath_.end() || found->second.key != key) return std::nullopt;
    return found->second.summary;
}

void SummaryCache::store(const std::string& path, std::string key, LogSummary summary) {
    std::lock_guard lock(mutex_);
    byPath_.insert_or_assign(path, Entry{std::move(key), std::move(summary)});
}

std::size_t SummaryCache::size() const {
    std::lock_guard lock(mutex_);
    return byPath_.size();
}

} // namespace veq
