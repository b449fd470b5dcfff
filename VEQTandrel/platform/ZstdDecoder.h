#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

namespace platform {

// zstd decompression in this process, streamed, with the zstd tool's idea of success: every frame
// of the input is decoded (several concatenated frames included); an empty input, a frame cut
// short, damaged data or bytes after the last frame that are not a frame make the whole result
// fail. Only regular files are read.
class ZstdDecoder {
public:
    // A bound on the decompressed bytes of one input, against bombs.
    static constexpr std::uint64_t kMaxOutputBytes = std::uint64_t{1} << 30;

    enum class Status { ok, unreadable, empty, corrupt, truncated, tooLarge, stopped };

    // Receives the decompressed content piece by piece; returning false stops the decoding.
    using Sink = std::function<bool(std::string_view)>;

    static Status decodeFile(const std::filesystem::path& path, const Sink& sink,
                             std::uint64_t maxOutput = kMaxOutputBytes);
    static Status decode(std::string_view compressed, const Sink& sink, std::uint64_t maxOutput = kMaxOutputBytes);

    // The whole decompressed content, or nothing when decodeFile would not report ok.
    static std::optional<std::string> decompressFile(const std::filesystem::path& path,
                                                     std::uint64_t maxOutput = kMaxOutputBytes);
};

} // namespace platform

} // namespace veq
