#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veq {

// One line of a log as a LogLineStream hands it out.
struct LogLine {
    // The line without its line feed; for an overlong line only its first bytes.
    std::string_view text;
    // Where the line starts in the log.
    std::uint64_t offset = 0;
    // Longer than LogLineStream::kMaxLineBytes: never held whole, and read as a line that is no record.
    bool overlong = false;
};

// Cuts log content, fed in pieces of any size, into its non-empty lines at every line feed (a
// carriage return before a line feed stays with its line), and checks on the way that the content
// is UTF-8. Memory stays bounded whatever the content: a line is never held past kMaxLineBytes.
// Every line handed out is followed in memory by at least kPadding readable bytes, as simdjson
// requires, so lines can be parsed where they lie.
class LogLineStream {
public:
    static constexpr std::size_t kPadding = 64;
    // Far above any real record: lines with pasted images reach a few MB.
    static constexpr std::size_t kMaxLineBytes = std::size_t{32} << 20;
    // What is kept of an overlong line, for showing the start of a line that is no record.
    static constexpr std::size_t kOverlongPrefixBytes = std::size_t{64} << 10;

    // How the end of the content reads. `invalid`: the content is whole; a last line without a line
    // feed is a line, and content that ends inside a character is no text. `notWrittenYet`: a log
    // that is still being appended to; the bytes after the last line feed are a write in progress
    // (left out, as a started character is) unless they already hold one whole record.
    enum class OpenEnd { invalid, notWrittenYet };

    // Receives each line; returning false asks for no more lines (the content is still checked).
    using Sink = std::function<bool(const LogLine&)>;
    // Whether the bytes after the last line feed already hold one whole record of the log; they are
    // followed in memory by kPadding readable bytes.
    using RecordTest = std::function<bool(std::string_view)>;

    // `offset` is where the first byte fed lies in the log; it must be the start of a line.
    explicit LogLineStream(std::uint64_t offset = 0) : offset_(offset), lineStart_(offset) {}

    // False once the content can no longer be UTF-8 text; nothing more is handed out then.
    bool feed(std::string_view bytes, const Sink& sink);
    // The end of the content: hands out the last line when it has no line feed (with notWrittenYet,
    // only when `isRecord` says it is whole; an overlong one never is). False when the content is
    // not UTF-8 text.
    bool finish(OpenEnd openEnd, const Sink& sink, const RecordTest& isRecord = {});

    // The non-empty lines met so far.
    std::int64_t lines() const { return lines_; }
    // Where the line after the last line feed fed begins: the end of the complete lines.
    std::uint64_t completeEnd() const { return lineStart_; }
    // The offset just past the last byte fed.
    std::uint64_t end() const { return offset_; }
    // After finish: how many bytes at the end were left out as not written yet (a started
    // character, or the unfinished last line).
    std::uint64_t unwrittenTail() const { return unwrittenTail_; }

private:
    bool checkUtf8(std::string_view bytes);
    void deliver(std::string_view text, std::uint64_t offset, bool overlong, const Sink& sink);
    void deliverCopy(std::string_view text, std::uint64_t offset, bool overlong, const Sink& sink);
    void hold(std::string_view bytes);

    std::uint64_t offset_;
    std::uint64_t lineStart_;
    std::int64_t lines_ = 0;
    bool wanting_ = true;
    bool valid_ = true;
    // The unfinished line, or its first bytes once it is overlong; then kPadding zero bytes.
    std::string held_;
    std::size_t heldSize_ = 0;
    std::uint64_t heldLength_ = 0; // the unfinished line's full length so far
    // The start of a character whose remaining bytes have not been fed yet.
    std::string openSequence_;
    std::uint64_t unwrittenTail_ = 0;
};

} // namespace veq
