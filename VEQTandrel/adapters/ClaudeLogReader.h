#pragma once

#include "VEQTandrel/adapters/LogLineStream.h"
#include "VEQTandrel/platform/CancelSignal.h"
#include "VEQTandrel/platform/RegularFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// Reads a Claude Code session log in one pass without holding it in memory: the log is valid UTF-8
// as a whole or unreadable, it splits at every line feed, and its non-empty lines are numbered from 1.
// A log is read as one that is still being written: the bytes after its last line feed are a line
// only when they already hold a whole record; otherwise (an unfinished line, or a started
// character) they read as not written yet.
namespace ClaudeLogReader {

// Bytes read from the file at a time.
inline constexpr std::size_t kChunkBytes = 1 << 20;

// Receives one line and its number; returns false when it wants no more lines.
using LineVisitor = std::function<bool(std::int64_t seq, const LogLine& line)>;
using RecordTest = LogLineStream::RecordTest;

// Where a reading of a log ended.
struct End {
    std::int64_t lines = 0;         // every line of the log, a whole record without its line feed included
    std::int64_t completeLines = 0; // the lines that end with a line feed
    std::uint64_t completeEnd = 0;  // just past the last line feed
    std::uint64_t textEnd = 0;      // the end of the lines, what is not written yet left out
    std::uint64_t end = 0;          // the end of what was read
};

struct Scan {
    // `abandoned`: the cancellation fired before the reading ended.
    enum class Outcome { text, notText, unreadable, abandoned };
    Outcome outcome = Outcome::unreadable;
    End end; // for text only
};

// Reads the file from `from`, the start of line lineBase + 1, up to `to` (or its end, if sooner),
// and shows `visit` every line until it returns false; the rest is still read and checked.
// `isRecord` tells whether the bytes after the last line feed are a whole record. A fired `cancel`
// ends the reading before its next piece. When the outcome is not text, whatever `visit` saw must
// be thrown away.
Scan scan(const platform::RegularFile& file, std::uint64_t from, std::int64_t lineBase, std::uint64_t to,
          const LineVisitor& visit, const RecordTest& isRecord, const platform::CancelSignal* cancel = nullptr);

// Reads the lines of [from, to), the first being line lineBase + 1, until `visit` returns false.
// For text already found valid by a scan: `to` must be the textEnd of that scan. False on a read
// error, content that is no longer what the scan found (not UTF-8, or shorter) or a fired `cancel`.
bool readRange(const platform::RegularFile& file, std::uint64_t from, std::int64_t lineBase, std::uint64_t to,
               const LineVisitor& visit, const platform::CancelSignal* cancel = nullptr);

// The whole log at `path`: shows `visit` the lines numbered firstSeq to lastSeq until it returns
// false, and gives the number of lines; nothing when the file is no readable regular file or not
// valid UTF-8.
std::optional<std::int64_t> scan(const std::filesystem::path& path, std::int64_t firstSeq, std::int64_t lastSeq,
                                 const LineVisitor& visit, const RecordTest& isRecord);

} // namespace ClaudeLogReader

} // namespace veq
