#include "VEQTandrel/adapters/ClaudeLogReader.h"

#include <algorithm>
#include <memory>
#include <string>

namespace veq {

namespace ClaudeLogReader {
namespace {

// Each thread keeps its read buffer between readings (it never grows past kChunkBytes), so that a
// phone polling a log makes the thread fault in no fresh pages for it.
struct KeptReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool inUse = false;
};

thread_local KeptReadBuffer keptReadBuffer;

// At least `size` bytes for one reading: the thread's kept buffer, or one of its own for a reading
// within another.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t size) {
        auto& kept = keptReadBuffer;
        if (kept.inUse) {
            own_ = std::make_unique_for_overwrite<char[]>(size);
            data_ = own_.get();
            return;
        }
        if (kept.size < size) {
            kept.data = std::make_unique_for_overwrite<char[]>(size);
            kept.size = size;
        }
        kept.inUse = true;
        data_ = kept.data.get();
    }
    ~ReadBuffer() {
        if (!own_) keptReadBuffer.inUse = false;
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* data() const { return data_; }

private:
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
};

// Feeds [from, to) of the file to the stream in pieces; false on a read error. Stops early when
// `more` says so, and at the end of the file when it is shorter than `to`.
template <class More, class Piece>
bool readPieces(const platform::RegularFile& file, std::uint64_t from, std::uint64_t to, More more, Piece piece) {
    // Enough for the stretch wanted, up to kChunkBytes; a log that grows on is read in later pieces.
    const auto capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(to - from, file.sizeAtOpen() - std::min(from, file.sizeAtOpen())), 4096, kChunkBytes));
    const ReadBuffer readBuffer(capacity);
    char* const buffer = readBuffer.data();
    for (std::uint64_t at = from; at < to && more();) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, to - at));
        const auto n = file.readAt(at, {buffer, want});
        if (!n) return false;
        if (*n == 0) break;
        if (!piece(std::string_view(buffer, *n))) break;
        at += *n;
    }
    return true;
}

bool fired(const platform::CancelSignal* cancel) { return cancel && cancel->fired(); }

} // namespace

Scan scan(const platform::RegularFile& file, std::uint64_t from, std::int64_t lineBase, std::uint64_t to,
          const LineVisitor& visit, const RecordTest& isRecord, const platform::CancelSignal* cancel) {
    LogLineStream stream(from);
    const LogLineStream::Sink sink = [&](const LogLine& line) { return visit(lineBase + stream.lines(), line); };
    bool valid = true;
    const bool read = readPieces(
        file, from, to, [&] { return valid && !fired(cancel); },
        [&](std::string_view piece) {
            valid = stream.feed(piece, sink);
            return valid;
        });
    Scan result;
    // The signal stays fired: a reading it cut short always ends here.
    if (fired(cancel)) {
        result.outcome = Scan::Outcome::abandoned;
        return result;
    }
    if (!read) return result;
    result.outcome = Scan::Outcome::notText;
    if (!valid) return result;
    auto& end = result.end;
    end.completeLines = lineBase + stream.lines();
    end.completeEnd = stream.completeEnd();
    end.end = stream.end();
    if (!stream.finish(LogLineStream::OpenEnd::notWrittenYet, sink, isRecord)) return result;
    end.lines = lineBase + stream.lines();
    end.textEnd = stream.end() - stream.unwrittenTail();
    result.outcome = Scan::Outcome::text;
    return result;
}

bool readRange(const platform::RegularFile& file, std::uint64_t from, std::int64_t lineBase, std::uint64_t to,
               const LineVisitor& visit, const platform::CancelSignal* cancel) {
    LogLineStream stream(from);
    bool wanting = true;
    const LogLineStream::Sink sink = [&](const LogLine& line) {
        wanting = visit(lineBase + stream.lines(), line);
        return wanting;
    };
    bool valid = true;
    const bool read = readPieces(
        file, from, to, [&] { return wanting && valid && !fired(cancel); },
        [&](std::string_view piece) {
            valid = stream.feed(piece, sink);
            return valid;
        });
    if (!read || !valid || fired(cancel)) return false;
    if (!wanting) return true;
    return stream.end() == to && stream.finish(LogLineStream::OpenEnd::invalid, sink);
}

std::optional<std::int64_t> scan(const std::filesystem::path& path, std::int64_t firstSeq, std::int64_t lastSeq,
                                 const LineVisitor& visit, const RecordTest& isRecord) {
    const auto file = platform::RegularFile::open(path);
    if (!file) return std::nullopt;
    bool wanting = true;
    const auto read = scan(
        *file, 0, 0, UINT64_MAX,
        [&](std::int64_t seq, const LogLine& line) {
            if (seq < firstSeq) return true;
            if (seq > lastSeq) return false;
            wanting = wanting && visit(seq, line);
            return wanting;
        },
        isRecord);
    if (read.outcome != Scan::Outcome::text) return std::nullopt;
    return read.end.lines;
}

} // namespace ClaudeLogReader

} // namespace veq
