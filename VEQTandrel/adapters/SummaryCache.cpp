/*
 * Maps a log's path to its last stored answer under a mutex, and returns it while the file's
 * identity still matches.
 */
#include "VEQTandrel/adapters/SummaryCache.h"

namespace veq {

std::optional<SummaryCache::Answer> SummaryCache::find(const std::string& path, const FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    const auto found = byPath_.find(path);
    // Nullopt here means unknown, unlike a found Answer that is itself absent.
    if (found == byPath_.end() || found->second.identity != identity) return std::nullopt;
    return found->second.answer;
}

void SummaryCache::store(const std::string& path, const FileIdentity& identity, Answer answer) {
    std::lock_guard lock(mutex_);
    byPath_.insert_or_assign(path, Entry{identity, std::move(answer)});
}

std::size_t SummaryCache::size() const {
    std::lock_guard lock(mutex_);
    return byPath_.size();
}

} // namespace veq
