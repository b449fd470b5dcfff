#include "VEQTandrel/adapters/ClaudeLogIndex.h"

#include "VEQTandrel/adapters/ClaudeEventMapper.h"
#include "VEQTandrel/adapters/FileIdentity.h"
#include "VEQTandrel/platform/Graphemes.h"
#include "VEQTandrel/platform/UnicodeText.h"

#include <algorithm>

namespace veq {

namespace {

using Entry = ClaudeLogIndex::Entry;

// How many of a log's last bytes are compared to tell a log that only grew.
constexpr std::size_t kTailBytes = 32;

bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) {
    return FileIdentity::of(a) == FileIdentity::of(b);
}

// The `length` bytes from `offset` on; empty when they cannot all be read.
std::string readExactly(const platform::RegularFile& file, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    const auto n = file.readAt(offset, bytes);
    if (!n || *n != length) return {};
    return bytes;
}

// The bytes of [end - kTailBytes, end), fewer when the log is shorter; empty when they cannot be read.
std::string readBefore(const platform::RegularFile& file, std::uint64_t end) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(end, kTailBytes));
    return readExactly(file, end - length, length);
}

// The first kTailBytes of a log of `size` bytes, fewer when it is shorter.
std::string readHead(const platform::RegularFile& file, std::uint64_t size) {
    return readExactly(file, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailBytes)));
}

// The file open now is the stored log with bytes appended: the same file, larger, read to its
// end last time, and its old first and last bytes still there (a file made anew under the same
// inode number starts otherwise).
bool onlyGrew(const Entry& stored, const platform::RegularFile& file) {
    const auto& now = file.statusAtOpen();
    const auto oldSize = static_cast<std::uint64_t>(stored.identity.size);
    if (now.device != stored.identity.device || now.inode != stored.identity.inode || now.size <= stored.identity.size)
        return false;
    const auto known = std::min<std::uint64_t>(oldSize, kTailBytes);
    if (stored.end.end != oldSize || stored.tail.size() != known || stored.head.size() != known) return false;
    return readBefore(file, oldSize) == stored.tail && readHead(file, oldSize) == stored.head;
}

} // namespace

ClaudeLogIndex::Checkpoint ClaudeLogIndex::Entry::checkpointFor(std::int64_t seq) const {
    const auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), seq,
                                        [](std::int64_t wanted, const Checkpoint& c) { return wanted < c.seq; });
    if (after == checkpoints.begin()) return {1, 0};
    return *std::prev(after);
}

std::size_t ClaudeLogIndex::Entry::bytes() const {
    return sizeof(Entry) + (title ? title->capacity() : 0) + head.capacity() + tail.capacity() +
           checkpoints.capacity() * sizeof(Checkpoint);
}

ClaudeLogIndex::EntryPtr ClaudeLogIndex::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = byKey_.find(key);
    if (found == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->entry;
}

void ClaudeLogIndex::store(const std::string& key, EntryPtr entry) {
    const auto entryBytes = entry->bytes() + key.capacity() + sizeof(Node);
    std::lock_guard lock(mutex_);
    if (const auto found = byKey_.find(key); found != byKey_.end()) {
        bytes_ -= found->second->bytes;
        order_.erase(found->second);
        byKey_.erase(found);
    }
    if (entryBytes > maxBytes_ || maxLogs_ == 0) return;
    order_.push_front(Node{key, std::move(entry), entryBytes});
    byKey_.emplace(key, order_.begin());
    bytes_ += entryBytes;
    while (byKey_.size() > maxLogs_ || bytes_ > maxBytes_) {
        const auto& oldest = order_.back();
        bytes_ -= oldest.bytes;
        byKey_.erase(oldest.key);
        order_.pop_back();
    }
}

ClaudeLogIndex::EntryPtr ClaudeLogIndex::cached(const std::string& key, const platform::FileStatus& status) {
    auto stored = find(key);
    if (!stored || !sameFile(stored->identity, status)) return nullptr;
    return stored;
}

ClaudeLogIndex::EntryPtr ClaudeLogIndex::entryFor(const std::string& key, const platform::RegularFile& file,
                                                  ClaudeEventMapper& mapper, const platform::CancelSignal* cancel) {
    if (auto stored = cached(key, file.statusAtOpen())) return stored;
    const auto turn = turns_.take(key);
    // Whoever read the log meanwhile may have read it as it is now.
    if (auto stored = cached(key, file.statusAtOpen())) return stored;
    return readAndStore(key, file, mapper, cancel);
}

ClaudeLogIndex::EntryPtr ClaudeLogIndex::readAndStore(const std::string& key, const platform::RegularFile& file,
                                                      ClaudeEventMapper& mapper, const platform::CancelSignal* cancel) {
    const auto& status = file.statusAtOpen();
    const auto stored = find(key);
    const bool grew = stored && onlyGrew(*stored, file);
    auto entry = std::make_shared<Entry>(grew ? *stored : Entry{});
    entry->identity = status;
    const auto size = static_cast<std::uint64_t>(status.size);
    // Bytes that can never become text stay in a log that only grows.
    if (grew && !stored->readable) {
        entry->end.end = size;
        entry->head = readHead(file, size);
        entry->tail = readBefore(file, size);
        store(key, entry);
        return entry;
    }
    const auto from = grew ? stored->end.completeEnd : 0;
    const auto lineBase = grew ? stored->end.completeLines : 0;
    // A title found in the last line, which had no line feed yet, is looked for again.
    if (!grew || entry->titleSeq > lineBase) {
        entry->title.reset();
        entry->titleSeq = 0;
    }
    if (!grew) entry->checkpoints.push_back({1, 0});
    auto lastCheckpoint = entry->checkpoints.back().offset;
    const auto scanned = ClaudeLogReader::scan(
        file, from, lineBase, size,
        [&](std::int64_t seq, const LogLine& line) {
            if (line.offset >= lastCheckpoint + kCheckpointBytes) {
                entry->checkpoints.push_back({seq, line.offset});
                lastCheckpoint = line.offset;
            }
            if (entry->titleSeq == 0 && seq <= kTitleSearchLines && !line.overlong) {
                // Emptiness is judged before trimming: a text of blanks alone gives an empty title.
                if (const auto text = mapper.userText(line.text); text && !text->empty()) {
                    entry->title = std::string(platform::Graphemes::prefix(
                        platform::UnicodeText::trimWhitespaceAndNewlines(*text), kTitleCharacters));
                    entry->titleSeq = seq;
                }
            }
            return true;
        },
        [&](std::string_view tail) { return mapper.isRecord(tail); }, cancel);
    using Outcome = ClaudeLogReader::Scan::Outcome;
    if (scanned.outcome == Outcome::abandoned) return nullptr;
    bytesRead_.fetch_add(size - from, std::memory_order_relaxed);
    if (scanned.outcome == Outcome::unreadable) return nullptr;
    if (scanned.outcome == Outcome::notText) {
        *entry = Entry{};
        entry->identity = status;
        entry->end.end = size;
    } else {
        entry->readable = true;
        entry->lines = scanned.end.lines;
        entry->end = scanned.end;
        entry->checkpoints.shrink_to_fit();
    }
    entry->head = readHead(file, entry->end.end);
    entry->tail = readBefore(file, entry->end.end);
    store(key, entry);
    return entry;
}

std::size_t ClaudeLogIndex::size() const {
    std::lock_guard lock(mutex_);
    return byKey_.size();
}

std::size_t ClaudeLogIndex::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace veq
