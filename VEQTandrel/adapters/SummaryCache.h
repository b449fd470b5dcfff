#pragma once

#include "VEQTandrel/adapters/FileIdentity.h"
#include "VEQTandrel/adapters/LogSummary.h"
#include "VEQTandrel/adapters/ReadTurns.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace veq {

// What summarising a log gave, by the log's path, for as long as the file keeps the identity it
// had when it was read: its summary, or that it cannot be summarised, so that a bad log costs one
// reading and not one per listing. Only the newest answer of each path is kept: a log that keeps
// growing leaves no trail of unreachable entries behind. The lock is held only for one lookup or
// one store; readings take the path's turn (turns()), so one log is read by one caller at a time.
class SummaryCache {
public:
    // Absent: the log cannot be summarised.
    using Answer = std::optional<LogSummary>;

    // The stored answer for the log when it was read from a file with this identity.
    std::optional<Answer> find(const std::string& path, const FileIdentity& identity) const;
    void store(const std::string& path, const FileIdentity& identity, Answer answer);
    std::size_t size() const;

    ReadTurns& turns() { return turns_; }

private:
    struct Entry {
        FileIdentity identity;
        Answer answer;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> byPath_;
    ReadTurns turns_;
};

} // namespace veq
