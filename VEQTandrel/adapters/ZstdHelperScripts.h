#pragma once

#include <string>

namespace veq {

// The programs handed to a node-capable runtime with its "-e" option.
namespace ZstdHelper::Scripts {

// Exits 0 when the runtime's zlib can decompress zstd, 1 otherwise.
const std::string& probe();
// Writes the decompressed content of the file named by its argument; stops quietly at damage.
const std::string& decompress();
// Its argument is a JSON array of paths; writes {path: {"n": count, "t": title, "c": cwd}}.
const std::string& summarizeBatch();

} // namespace ZstdHelper::Scripts

} // namespace veq
