#include "VEQTandrel/adapters/ClaudeLogReader.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/RegularFile.h"

#include <cstring>
#include <memory>
#include <string>

namespace veq {

namespace ClaudeLogReader {
namespace {

constexpr std::size_t kMaxSequenceBytes = 4;

// The length of the longest prefix of `bytes` that does not end inside a multi-byte sequence, so that
// the rest (at most three bytes) can wait for the next piece of the file.
std::size_t completeSequencesLength(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back < kMaxSequenceBytes && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if (byte < 0x80) return size;
        if (byte < 0xC0) continue; // continuation byte: look further back for its lead
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        return needed > back ? size - back : size;
    }
    return size;
}

// Cuts the text into lines as it arrives and hands the wanted ones to the visitor.
class LineSplitter {
public:
    LineSplitter(std::int64_t firstSeq, std::int64_t lastSeq, const LineVisitor& visit)
        : firstSeq_(firstSeq), lastSeq_(lastSeq), visit_(visit) {}

    void feed(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            const auto* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* pieceEnd = newline ? newline : end;
            if (pieceEnd > p && !inLine_) startLine();
            if (!newline) {
                if (collecting_) pending_.append(p, pieceEnd);
                return;
            }
            if (collecting_) {
                if (pending_.empty()) {
                    deliver(std::string_view(p, static_cast<std::size_t>(newline - p)));
                } else {
                    pending_.append(p, newline);
                    deliver(pending_);
                }
            }
            inLine_ = false;
            collecting_ = false;
            p = newline + 1;
        }
    }
    void finish() {
        if (collecting_) deliver(pending_);
        inLine_ = false;
        collecting_ = false;
    }
    std::int64_t lineCount() const { return count_; }

private:
    void startLine() {
        inLine_ = true;
        ++count_;
        collecting_ = wanting_ && count_ >= firstSeq_ && count_ <= lastSeq_;
    }
    void deliver(std::string_view line) {
        wanting_ = visit_(count_, line);
        pending_.clear();
    }

    std::int64_t firstSeq_;
    std::int64_t lastSeq_;
    const LineVisitor& visit_;
    std::int64_t count_ = 0;
    bool inLine_ = false;
    bool collecting_ = false;
    bool wanting_ = true;
    std::string pending_;
};

} // namespace

std::optional<std::int64_t> scan(const std::filesystem::path& path, std::int64_t firstSeq, std::int64_t lastSeq,
                                 const LineVisitor& visit) {
    auto reader = platform::RegularFile::open(path);
    if (!reader) return std::nullopt;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes + kMaxSequenceBytes);
    LineSplitter splitter(firstSeq, lastSeq, visit);
    std::size_t carried = 0;
    while (true) {
        const auto n = reader->read({buffer.get() + carried, kChunkBytes});
        if (!n) return std::nullopt;
        if (*n == 0) break;
        const std::string_view bytes(buffer.get(), carried + *n);
        const auto complete = completeSequencesLength(bytes);
        const auto text = bytes.substr(0, complete);
        if (!veq::isValidUtf8(text)) return std::nullopt;
        splitter.feed(text);
        carried = bytes.size() - complete;
        std::memmove(buffer.get(), buffer.get() + complete, carried);
    }
    // A sequence cut off by the end of the file.
    if (carried > 0) return std::nullopt;
    splitter.finish();
    return splitter.lineCount();
}

} // namespace ClaudeLogReader

} // namespace veq
