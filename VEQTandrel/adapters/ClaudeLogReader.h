#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace veq {

// Reads a Claude Code session log in one pass without holding it in memory: the log is valid UTF-8
// as a whole or unreadable, it splits at every line feed, and its non-empty lines are numbered from 1.
namespace ClaudeLogReader {

// Bytes read from the file at a time.
inline constexpr std::size_t kChunkBytes = 1 << 20;

// Receives one line (without its line feed) and its number; returns false when it wants no more.
using LineVisitor = std::function<bool(std::int64_t seq, std::string_view line)>;

// Reads the whole log once and shows `visit` the lines numbered firstSeq to lastSeq, in order, until
// it returns false. Gives the number of lines, or nothing when the file is no readable regular file
// or not valid UTF-8; in that case whatever `visit` saw must be thrown away.
std::optional<std::int64_t> scan(const std::filesystem::path& path, std::int64_t firstSeq, std::int64_t lastSeq,
                                 const LineVisitor& visit);

} // namespace ClaudeLogReader

} // namespace veq
