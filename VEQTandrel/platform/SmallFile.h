#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform {

// A file that is read on every use and must stay cheap: one open, one fstat and, for a file of the
// expected size, one read.
struct SmallFileRead {
    enum class Kind {
        ok,         // `bytes` holds the whole file
        missing,    // nothing at that path (or a parent is not a directory)
        tooLarge,   // a regular file larger than asked for; not read
        notRegular, // a directory, FIFO, device or socket; never read
        unreadable, // there, but it cannot be opened or read (permissions, I/O error)
    };
    Kind kind = Kind::unreadable;
    std::vector<std::uint8_t> bytes;
};

SmallFileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes);

} // namespace platform
