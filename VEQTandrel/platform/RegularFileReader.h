#pragma once

#include "VEQTandrel/platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace platform {

// Reads one regular file front to back in pieces the caller chooses.
class RegularFileReader {
  public:
    // Links are followed; FIFOs, devices, sockets and directories are refused without blocking.
    static std::optional<RegularFileReader> open(const std::filesystem::path& path);

    // Fills up to buffer.size() bytes: the number read, 0 at the end of the file, absent on an error.
    std::optional<std::size_t> read(std::span<char> buffer);
    // The size when the file was opened; it may grow while it is read.
    std::uint64_t sizeAtOpen() const { return sizeAtOpen_; }

  private:
    RegularFileReader(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), sizeAtOpen_(size) {}

    UniqueFd fd_;
    std::uint64_t sizeAtOpen_;
};

} // namespace platform
