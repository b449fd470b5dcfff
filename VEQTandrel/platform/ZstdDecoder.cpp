#include "VEQTandrel/platform/ZstdDecoder.h"

#include "VEQTandrel/platform/OwnedHandle.h"
#include "VEQTandrel/platform/RegularFile.h"

#include <zstd.h>

#include <memory>
#include <vector>

namespace veq {

namespace platform {
namespace {

// Fills the buffer with the next input bytes: their count, 0 at the end, -1 on a read error.
using Input = std::function<ssize_t(char*, std::size_t)>;

ZstdDecoder::Status run(const Input& input, const ZstdDecoder::Sink& sink, std::uint64_t maxOutput) {
    using Status = ZstdDecoder::Status;
    Owned<ZSTD_DCtx, ZSTD_freeDCtx> context(ZSTD_createDCtx());
    if (!context) return Status::unreadable;
    std::vector<char> in(ZSTD_DStreamInSize());
    std::vector<char> out(ZSTD_DStreamOutSize());
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    // 0 once a frame has been decoded and flushed completely; anything else means more is owed.
    std::size_t owed = 0;

    // Decodes everything in `chunk`, then drains what the context still holds.
    auto pump = [&](ZSTD_inBuffer& chunk) -> std::optional<Status> {
        while (true) {
            ZSTD_outBuffer piece{out.data(), out.size(), 0};
            const auto before = chunk.pos;
            const std::size_t hint = ZSTD_decompressStream(context.get(), &piece, &chunk);
            if (ZSTD_isError(hint)) return Status::corrupt;
            // A call that did nothing (draining after a frame that ended exactly at a full output
            // buffer) answers for the next frame's header, not for the one that ended.
            if (chunk.pos != before || piece.pos > 0) owed = hint;
            produced += piece.pos;
            if (produced > maxOutput) return Status::tooLarge;
            if (piece.pos > 0 && !sink(std::string_view(out.data(), piece.pos))) return Status::stopped;
            if (chunk.pos == chunk.size && piece.pos < piece.size) return std::nullopt;
        }
    };
    while (true) {
        const ssize_t n = input(in.data(), in.size());
        if (n < 0) return Status::unreadable;
        if (n == 0) break;
        consumed += static_cast<std::uint64_t>(n);
        ZSTD_inBuffer chunk{in.data(), static_cast<std::size_t>(n), 0};
        if (auto failed = pump(chunk)) return *failed;
    }
    if (consumed == 0) return Status::empty;
    return owed == 0 ? Status::ok : Status::truncated;
}

} // namespace

ZstdDecoder::Status ZstdDecoder::decodeFile(const std::filesystem::path& path, const Sink& sink,
                                            std::uint64_t maxOutput) {
    auto file = RegularFile::open(path);
    if (!file) return Status::unreadable;
    return run(
        [&](char* into, std::size_t capacity) -> ssize_t {
            const auto n = file->read({into, capacity});
            return n ? static_cast<ssize_t>(*n) : -1;
        },
        sink, maxOutput);
}

ZstdDecoder::Status ZstdDecoder::decode(std::string_view compressed, const Sink& sink, std::uint64_t maxOutput) {
    return run(
        [&](char* into, std::size_t capacity) {
            const auto n = std::min(capacity, compressed.size());
            compressed.copy(into, n);
            compressed.remove_prefix(n);
            return static_cast<ssize_t>(n);
        },
        sink, maxOutput);
}

std::optional<std::string> ZstdDecoder::decompressFile(const std::filesystem::path& path, std::uint64_t maxOutput) {
    std::string content;
    const auto status = decodeFile(
        path,
        [&](std::string_view piece) {
            content.append(piece);
            return true;
        },
        maxOutput);
    if (status != Status::ok) return std::nullopt;
    return content;
}

} // namespace platform

} // namespace veq
