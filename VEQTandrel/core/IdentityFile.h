#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace veq {

// Reading the device id out of identity.json. The file is parsed as it streams in and only the id
// is kept, so a file of any size holding a valid id yields it, with memory bounded whatever else
// the file holds.
namespace IdentityFile {

// Longer is no device id: nothing could advertise it or carry it in a pairing string.
inline constexpr std::size_t kMaxDeviceIdBytes = 1 << 20;

struct Reading {
    enum class Status {
        missing,  // no file there
        found,    // a JSON object whose "device_id" is a non-empty string
        unusable, // something is there, but no id can be had from it
    };
    Status status = Status::missing;
    std::string deviceId; // found only
};

Reading read(const std::filesystem::path& path);

} // namespace IdentityFile

} // namespace veq
