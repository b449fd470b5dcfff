#include "VEQTandrel/adapters/ClaudeLogReader.h"

#include <algorithm>
#include <memory>
#include <string>

namespace veq {

namespace ClaudeLogReader {
namespace {

// Feeds [from, to) of the file to the stream in pieces; false on a read error. Stops early when
// `more` says so, and at the end of the file when it is shorter than `to`.
template <class More, class Piece>
bool readPieces(const platform::RegularFile& file, std::uint64_t from, std::uint64_t to, More more, Piece piece) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    for (std::uint64_t at = from; at < to && more();) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, to - at));
        const auto n = file.readAt(at, {buffer.get(), want});
        if (!n) return false;
        if (*n == 0) break;
        if (!piece(std::string_view(buffer.get(), *n))) break;
        at += *n;
    }
    return true;
}

// The last kTailBytes of what was read, across pieces.
void keepTail(std::string& tail, std::string_view piece) {
    if (piece.size() >= kTailBytes) {
        tail.assign(piece.substr(piece.size() - kTailBytes));
        return;
    }
    tail.append(piece);
    if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
}

} // namespace

std::optional<End> scan(const platform::RegularFile& file, std::uint64_t from, std::int64_t lineBase, std::uint64_t to,
                        const LineVisitor& visit) {
    LogLineStream stream(from);
    const LogLineStream::Sink sink = [&](const LogLine& line) { return visit(lineBase + stream.lines(), line); };
    End end;
    bool valid = true;
    const bool read = readPieces(
        file, from, to, [&] { return valid; },
        [&](std::string_view piece) {
            keepTail(end.tail, piece);
            valid = stream.feed(piece, sink);
            return valid;
        });
    if (!read || !valid) return std::nullopt;
    end.completeLines = lineBase + stream.lines();
    end.completeEnd = stream.completeEnd();
    end.end = stream.end();
    if (!stream.finish(LogLineStream::OpenEnd::notWrittenYet, sink)) return std::nullopt;
    end.lines = lineBase + stream.lines();
    end.textEnd = stream.end() - stream.unwrittenTail();
    return end;
}

bool readRange(const platform::RegularFile& file, std::uint64_t from, std::int64_t lineBase, std::uint64_t to,
               const LineVisitor& visit) {
    LogLineStream stream(from);
    bool wanting = true;
    const LogLineStream::Sink sink = [&](const LogLine& line) {
        wanting = visit(lineBase + stream.lines(), line);
        return wanting;
    };
    bool valid = true;
    const bool read = readPieces(
        file, from, to, [&] { return wanting && valid; },
        [&](std::string_view piece) {
            valid = stream.feed(piece, sink);
            return valid;
        });
    if (!read || !valid) return false;
    if (!wanting) return true;
    return stream.end() == to && stream.finish(LogLineStream::OpenEnd::invalid, sink);
}

std::optional<std::int64_t> scan(const std::filesystem::path& path, std::int64_t firstSeq, std::int64_t lastSeq,
                                 const LineVisitor& visit) {
    const auto file = platform::RegularFile::open(path);
    if (!file) return std::nullopt;
    bool wanting = true;
    const auto end = scan(*file, 0, 0, UINT64_MAX, [&](std::int64_t seq, const LogLine& line) {
        if (seq < firstSeq) return true;
        if (seq > lastSeq) return false;
        wanting = wanting && visit(seq, line);
        return wanting;
    });
    if (!end) return std::nullopt;
    return end->lines;
}

} // namespace ClaudeLogReader

} // namespace veq
