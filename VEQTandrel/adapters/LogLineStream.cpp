/*
 * Cuts fed bytes into lines and checks them as UTF-8 across the borders of the pieces. feed hands
 * a line out in place when it lies in one piece with enough bytes after it, and otherwise goes
 * through held_; finish, called after the last feed, settles what follows the last line feed.
 * heldLength_ counts an unfinished line's true length and heldSize_ the bytes kept of it, which
 * differ only once the line is overlong. Invalid content clears valid_ for good, and both methods
 * then return false.
 */
#include "VEQTandrel/adapters/LogLineStream.h"

#include "VEQTandrel/core/Utf8.h"

#include <algorithm>
#include <cstring>

namespace veq {

namespace {

// The first bytes of an overlong line, not cut inside a character.
std::string_view overlongPrefix(std::string_view line) {
    const auto prefix = line.substr(0, LogLineStream::kOverlongPrefixBytes);
    return prefix.substr(0, lengthBeforeOpenSequence(prefix));
}

} // namespace

bool LogLineStream::checkUtf8(std::string_view bytes) {
    // Completes the character the previous piece broke off. After E4 B8 the lead byte asks for
    // three bytes, so one is taken here; a very short piece may leave it still open.
    if (!openSequence_.empty()) {
        const auto lead = static_cast<unsigned char>(openSequence_.front());
        const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const auto take = std::min(needed - openSequence_.size(), bytes.size());
        openSequence_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (openSequence_.size() < needed) return true;
        if (!isValidUtf8(openSequence_)) return false;
        openSequence_.clear();
    }
    const auto complete = lengthBeforeOpenSequence(bytes);
    if (!isValidUtf8(bytes.substr(0, complete))) return false;
    openSequence_.assign(bytes.substr(complete));
    return true;
}

void LogLineStream::hold(std::string_view bytes) {
    if (bytes.empty()) return;
    // Read before the length grows, to tell the piece that crosses the limit from later ones,
    // which are only counted.
    const bool wasOverlong = heldLength_ > kMaxLineBytes;
    heldLength_ += bytes.size();
    if (wasOverlong) return;
    if (heldLength_ > kMaxLineBytes) {
        // From here on only the line's first bytes are kept, and the memory of the rest given back.
        heldSize_ = std::min(heldSize_, kOverlongPrefixBytes);
        bytes = bytes.substr(0, kOverlongPrefixBytes - heldSize_);
        std::string kept(held_.data(), heldSize_);
        kept.resize(kOverlongPrefixBytes + kPadding);
        // The swap leaves the large buffer to `kept`, which frees it at the end of the block;
        // shrinking held_ with resize would keep its capacity.
        held_.swap(kept);
    }
    // Grows by doubling, but never past what the longest line held whole needs.
    const auto needed = heldSize_ + bytes.size() + kPadding;
    if (held_.size() < needed) held_.resize(std::max(needed, std::min(held_.size() * 2, kMaxLineBytes + kPadding)));
    std::memcpy(held_.data() + heldSize_, bytes.data(), bytes.size());
    heldSize_ += bytes.size();
    std::memset(held_.data() + heldSize_, 0, kPadding);
}

void LogLineStream::deliver(std::string_view text, std::uint64_t offset, bool overlong, const Sink& sink) {
    ++lines_;
    if (wanting_) wanting_ = sink(LogLine{text, offset, overlong});
}

// Uses held_ as scratch space, so it may be called only while no unfinished line is held. In a
// 100-byte piece, a line of 30 bytes at the start is delivered in place (30 + 64 = 94), one of 40
// comes here (104).
void LogLineStream::deliverCopy(std::string_view text, std::uint64_t offset, bool overlong, const Sink& sink) {
    ++lines_;
    if (!wanting_) return;
    heldSize_ = 0;
    heldLength_ = 0;
    hold(text);
    wanting_ = sink(LogLine{std::string_view(held_.data(), heldSize_), offset, overlong});
    heldSize_ = 0;
    heldLength_ = 0;
}

bool LogLineStream::feed(std::string_view bytes, const Sink& sink) {
    if (!valid_) return false;
    // The whole piece is checked before it is cut, so no line of a piece found invalid reaches the
    // sink.
    if (!checkUtf8(bytes)) {
        valid_ = false;
        return false;
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto* found = static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', bytes.size() - pos));
        if (!found) {
            hold(bytes.substr(pos));
            break;
        }
        const auto lineFeed = static_cast<std::size_t>(found - bytes.data());
        const auto piece = bytes.substr(pos, lineFeed - pos);
        if (heldLength_ == 0) {
            if (!piece.empty()) {
                const bool overlong = piece.size() > kMaxLineBytes;
                const auto text = overlong ? overlongPrefix(piece) : piece;
                // A line close to the end of the piece is copied so that padding follows it.
                if (pos + text.size() + kPadding <= bytes.size())
                    deliver(text, lineStart_, overlong, sink);
                else
                    deliverCopy(text, lineStart_, overlong, sink);
            }
        } else {
            hold(piece);
            const bool overlong = heldLength_ > kMaxLineBytes;
            // Taken after hold, which may move the buffer.
            const std::string_view held(held_.data(), heldSize_);
            deliver(overlong ? overlongPrefix(held) : held, lineStart_, overlong, sink);
            heldSize_ = 0;
            heldLength_ = 0;
        }
        // offset_ is still the start of this piece until the loop ends: "ab\nc" fed at 0 puts the
        // next line at 3, and offset_ then moves to 4.
        lineStart_ = offset_ + lineFeed + 1;
        pos = lineFeed + 1;
    }
    offset_ += bytes.size();
    return true;
}

bool LogLineStream::finish(OpenEnd openEnd, const Sink& sink, const RecordTest& isRecord) {
    if (!valid_) return false;
    std::size_t openBytes = 0;
    if (!openSequence_.empty()) {
        if (openEnd != OpenEnd::notWrittenYet || !isUnfinishedUtf8Sequence(openSequence_)) {
            valid_ = false;
            return false;
        }
        // These bytes are in held_ as well, since all that follows the last line feed is held;
        // they are cut from the text below.
        openBytes = openSequence_.size();
        openSequence_.clear();
    }
    unwrittenTail_ = openBytes;
    // If 7 bytes of a record and 1 byte of a started character are held, the 7 are tested: a whole
    // record is delivered and leaves a tail of 1, anything else a tail of 8.
    if (heldLength_ > openBytes) {
        const bool overlong = heldLength_ > kMaxLineBytes;
        const std::string_view held(held_.data(), heldSize_);
        const auto text = overlong ? overlongPrefix(held) : held.substr(0, heldSize_ - openBytes);
        // A write in progress is not a line yet: the next reading starts where it starts.
        if (openEnd == OpenEnd::notWrittenYet && (overlong || !isRecord || !isRecord(text)))
            unwrittenTail_ = heldLength_;
        else
            deliver(text, lineStart_, overlong, sink);
    }
    heldSize_ = 0;
    heldLength_ = 0;
    return true;
}

} // namespace veq
