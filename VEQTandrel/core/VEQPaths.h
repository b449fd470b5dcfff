#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/core/Bytes.h"

#include <filesystem>
#include <string_view>

namespace veq {

// The one directory in which the service keeps its files, and the private-file writer.
namespace VEQPaths {

// VEQ_TANDREL_DATA_DIR when set and not empty, else $XDG_DATA_HOME/VEQTandrel, else
// ~/.local/share/VEQTandrel. Resolved on every call; created (with its parents) when missing, any
// failure of that ignored.
VEQ_EXPORT std::filesystem::path dataDirectory();

// The named file inside the data directory (which this creates).
VEQ_EXPORT std::filesystem::path file(std::string_view name);

// Atomic write readable by the owner alone from the first byte on. On failure logs
// "写入失败 <name>: <reason>" and returns false.
VEQ_EXPORT bool writePrivate(veq::ByteView bytes, const std::filesystem::path& to);
inline bool writePrivate(std::string_view text, const std::filesystem::path& to) {
    return writePrivate(veq::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
}

} // namespace VEQPaths

} // namespace veq
