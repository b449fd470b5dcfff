#pragma once

#include "VEQTandrel/adapters/LogLineStream.h"
#include "VEQTandrel/platform/CancelSignal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace veq {

// Reads a session log as its non-empty lines, in order, without holding the whole log in memory.
// A log counts as read only when all of it could be read (or decompressed) and all of it is valid
// UTF-8; whatever the visitor saw of a log that then fails must be thrown away.
namespace LogLineReader {

// A log with more content than this (after decompression) counts as unreadable.
inline constexpr std::uint64_t kMaxLogBytes = std::uint64_t{1} << 30;

// Hands the log's bytes, in pieces, to the sink until the sink returns false; false when the bytes
// could not all be produced.
using ChunkSink = std::function<bool(std::string_view)>;
using ByteSource = std::function<bool(const ChunkSink&)>;

enum class Visit { more, enough };
// Each line is followed in memory by at least LogLineStream::kPadding readable bytes; an overlong
// line comes as its first bytes only.
using LineVisitor = std::function<Visit(const LogLine&)>;

// The bytes of a plain log file; only a regular file is read.
ByteSource plainFile(const std::filesystem::path& path);

using OpenEnd = LogLineStream::OpenEnd;
using RecordTest = LogLineStream::RecordTest;

// Feeds every non-empty line to the visitor until it has seen enough; the rest is still read and
// checked. With OpenEnd::notWrittenYet, `isRecord` tells whether the bytes after the last line
// feed are a whole record (LogLineStream::finish). False when the source failed, the content
// exceeds kMaxLogBytes or is not UTF-8, or `cancel` fired before the end (the source is told to
// stop at its next piece).
bool readLines(const ByteSource& source, const LineVisitor& visit, OpenEnd openEnd = OpenEnd::invalid,
               const RecordTest& isRecord = {}, const platform::CancelSignal* cancel = nullptr);

} // namespace LogLineReader

} // namespace veq
