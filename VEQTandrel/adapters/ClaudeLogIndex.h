#pragma once

#include "VEQTandrel/adapters/ClaudeLogReader.h"
#include "VEQTandrel/adapters/ReadTurns.h"
#include "VEQTandrel/platform/CancelSignal.h"
#include "VEQTandrel/platform/RegularFile.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veq {

class ClaudeEventMapper;

// What is known of Claude Code logs across requests, so that a log is read once and then only as
// far as it grew: per log, its line count, title and readability, where every stretch of
// kCheckpointBytes begins a line (so that reading from a late line starts near it), where its
// complete lines end and where the last reading ended. An entry holds for as long as the file is
// the same (device, inode, size, modification and change times). A log that only grew (same file,
// larger, its old first and last bytes unchanged) is read on from the end of its complete lines,
// so a line still being written last time is read whole once written; anything else is read
// afresh.
// Least recently used entries go once the index holds kMaxLogs logs or kMaxBytes of entries.
// Safe to share between threads: the lock is held only to look up or store an entry, never while
// a log is read. One log is read by one caller at a time: a second caller for the same log waits
// for the first and takes its entry when it fits the file it has open.
class ClaudeLogIndex {
public:
    static constexpr std::size_t kMaxLogs = 4096;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    static constexpr std::uint64_t kCheckpointBytes = 64 << 10;
    // How many of a log's first lines may give its title, and how long a title may be in characters.
    static constexpr std::int64_t kTitleSearchLines = 20;
    static constexpr std::size_t kTitleCharacters = 40;

    // Line `seq` begins at `offset`.
    struct Checkpoint {
        std::int64_t seq = 0;
        std::uint64_t offset = 0;
    };

    struct Entry {
        platform::FileStatus identity;
        // Valid UTF-8 as a whole (a character not yet written at the end aside).
        bool readable = false;
        std::int64_t lines = 0;
        // The text of the first user record among the first lines, trimmed and cut; absent when none.
        std::optional<std::string> title;
        // The line that gave the title.
        std::int64_t titleSeq = 0;
        ClaudeLogReader::End end;
        // The log's first and last bytes when it was read, to tell later whether it only grew.
        std::string head;
        std::string tail;
        std::vector<Checkpoint> checkpoints;

        // The last checkpoint at or before line `seq`.
        Checkpoint checkpointFor(std::int64_t seq) const;
        // Roughly what the entry takes in memory.
        std::size_t bytes() const;
    };
    using EntryPtr = std::shared_ptr<const Entry>;

    explicit ClaudeLogIndex(std::size_t maxLogs = kMaxLogs, std::size_t maxBytes = kMaxBytes)
        : maxLogs_(maxLogs), maxBytes_(maxBytes) {}

    // The entry of the log `key` when the file still has this status; nothing is read.
    EntryPtr cached(const std::string& key, const platform::FileStatus& status);
    // The entry of the log `key` open in `file`: the stored one when the file is unchanged, else
    // read (only what was appended when the log only grew) and stored. Absent when the file cannot
    // be read or `cancel` fired before the reading ended (then nothing is stored); a log that is no
    // UTF-8 text gives an entry that says so.
    EntryPtr entryFor(const std::string& key, const platform::RegularFile& file, ClaudeEventMapper& mapper,
                      const platform::CancelSignal* cancel = nullptr);

    std::size_t size() const;
    std::size_t bytes() const;
    // How many bytes of logs the index has read so far (readings a cancellation cut short aside).
    std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

private:
    struct Node {
        std::string key;
        EntryPtr entry;
        std::size_t bytes = 0;
    };

    EntryPtr find(const std::string& key) const;
    EntryPtr readAndStore(const std::string& key, const platform::RegularFile& file, ClaudeEventMapper& mapper,
                          const platform::CancelSignal* cancel);
    void store(const std::string& key, EntryPtr entry);

    const std::size_t maxLogs_;
    const std::size_t maxBytes_;
    mutable std::mutex mutex_;
    // Most recently used first.
    mutable std::list<Node> order_;
    std::unordered_map<std::string, std::list<Node>::iterator> byKey_;
    std::size_t bytes_ = 0;
    std::atomic<std::uint64_t> bytesRead_{0};
    ReadTurns turns_;
};

} // namespace veq
