#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace veq {

// File primitives the rest of the library builds on.
namespace platform {

enum class ReplacePolicy { replace, keepExisting };

// Writes `bytes` to `target` so that a reader sees the old content or the complete new one: a
// temporary file created with mode 0600 beside the target, flushed to disk, then renamed into place
// (or, with keepExisting, linked into place only when nothing is there yet). The parent directory is
// not created. Returns an empty error code on success.
std::error_code writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                    ReplacePolicy policy = ReplacePolicy::replace);

// Whether `name` is one that writeFileAtomically gives its temporary file while it writes a file
// named `targetName`: "." + targetName + ".tmp." and six letters or digits.
bool isAtomicWriteTemporary(std::string_view name, std::string_view targetName);

// Removes from `directory` itself (not below it) what writeFileAtomically left behind when its
// process was killed while writing: regular files with the temporary name of a file named in
// `targetNames`, last modified before `before`. Links, directories, other names and newer files (a
// write of another process in progress) stay. Returns how many were removed.
std::size_t removeLeftoverTemporaries(const std::filesystem::path& directory,
                                      std::span<const std::string_view> targetNames,
                                      std::chrono::system_clock::time_point before);

// The whole content of a regular file, or why there is none.
struct RegularFileContent {
    enum class Kind {
        ok,         // `bytes` holds the whole file
        missing,    // nothing at that path (or a parent is not a directory)
        tooLarge,   // a regular file larger than maxBytes
        notRegular, // a directory, FIFO, device or socket; never read
        unreadable, // there, but it cannot be opened or read (permissions, a link loop, I/O error)
    };
    Kind kind = Kind::unreadable;
    std::string bytes;
};

// The whole content of a regular file (links followed), read to its end even when it grows while
// it is read. FIFOs and devices are never opened for reading.
RegularFileContent readRegularFileContent(const std::filesystem::path& path, std::uint64_t maxBytes = UINT64_MAX);
// The same content; absent for anything but a regular file that could be read whole within maxBytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes = UINT64_MAX);

// The user's home directory: HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> homeDirectory();

} // namespace platform

} // namespace veq
