#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/Result.h"

#include <filesystem>
#include <string_view>

namespace veq {

// The one directory in which the service keeps its files, and the private-file writer.
namespace VEQPaths {

// The variable that names the data directory.
inline constexpr const char* kDataDirVariable = "VEQ_TANDREL_DATA_DIR";

// VEQ_TANDREL_DATA_DIR when set and not empty, else $XDG_DATA_HOME/VEQTandrel, else
// ~/.local/share/VEQTandrel (home from HOME, else the password database). Resolved on every call and
// not created. Without any home the signing key and the pairings have no private place: that is an
// IO_FAILED error naming VEQ_TANDREL_DATA_DIR, never a directory relative to wherever the process
// was started.
veq::Result<std::filesystem::path> locateDataDirectory();

// locateDataDirectory(), created (with its parents) when missing, any failure of that ignored.
// Throws its error: a service without a data directory must not start.
std::filesystem::path dataDirectory();

// The named file inside the data directory (which this creates); throws as dataDirectory() does.
std::filesystem::path file(std::string_view name);

// Atomic write readable by the owner alone from the first byte on. On failure logs
// "写入失败 <name>: <reason>" and returns false.
bool writePrivate(veq::ByteView bytes, const std::filesystem::path& to);
inline bool writePrivate(std::string_view text, const std::filesystem::path& to) {
    return writePrivate(veq::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
}

} // namespace VEQPaths

} // namespace veq
