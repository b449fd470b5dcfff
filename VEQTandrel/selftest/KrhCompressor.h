#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace veq {

// Makes the harness test's compressed log: one zstd frame of a text, written by an outside program.
// The candidates, in order: the node-capable runtime named by VEQ_KRH_NODE (its zlib must offer
// zstdCompressSync), then the zstd command-line tool at its usual paths. Each runs by absolute path
// with a time limit; one that is missing, not executable, exits with an error, hangs or leaves no
// output is passed over. The input file lives in the test's own directory and is removed after each
// run, and a failed candidate's output is removed, so nothing is left behind but a good result.
namespace KrhCompressor {

inline constexpr std::chrono::milliseconds kTimeLimit{30'000};
// What a compressor may print before it is stopped; it is expected to print nothing.
inline constexpr std::size_t kMaxOutputBytes = 64 * 1024;

struct Config {
    bool runtimeFromEnvironment = true;
    std::vector<std::filesystem::path> runtimePaths;  // further runtimes, after VEQ_KRH_NODE
    std::vector<std::filesystem::path> zstdToolPaths; // empty: the decompressor's usual tool paths
    std::chrono::milliseconds timeLimit = kTimeLimit;
};

// The runtime's script: reads the file named by its first argument, compresses it in one call and
// writes the result to the file named by its second; any failure ends it with a non-zero status.
std::string_view compressionScript();

// True when `target` now holds a compressed file of non-zero size.
bool makeZstd(std::string_view text, const std::filesystem::path& target, const std::filesystem::path& workDirectory,
              const Config& config = {});

} // namespace KrhCompressor

} // namespace veq
