/*
 * Compresses a text into a zstd file by running outside programs, one candidate after another
 * until one leaves a non-empty target. Runtimes execute a small script, while the zstd tool takes
 * the paths directly; both read a temporary input file that is removed after the run. A candidate
 * that fails also has its target removed, so the next one starts without leftovers.
 */
#include "VEQTandrel/selftest/KrhCompressor.h"

#include "VEQTandrel/adapters/ZstdHelper.h"
#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/platform/ChildProcess.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/SecureRandom.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace veq {

namespace KrhCompressor {

namespace {

struct Candidate {
    std::filesystem::path executable;
    bool runtime = false; // a node-capable runtime, else the zstd tool
};

// The executable candidates in order: the runtimes, then the first zstd tool found.
std::vector<Candidate> candidates(const Config& config) {
    std::vector<Candidate> found;
    const auto addRuntime = [&](std::filesystem::path path) {
        std::error_code ec;
        if (!path.empty() && path.is_relative()) path = std::filesystem::absolute(path, ec);
        if (platform::isExecutableFile(path)) found.push_back({std::move(path), true});
    };
    if (config.runtimeFromEnvironment) {
        // The runtime named in the environment comes first, ahead of runtimePaths; getenv gives
        // null when the variable is not set.
        if (const char* named = std::getenv("VEQ_KRH_NODE")) addRuntime(named);
    }
    for (const auto& path : config.runtimePaths)
        addRuntime(path);
    const auto tools = config.zstdToolPaths.empty() ? ZstdHelper::Config{}.zstdToolPaths : config.zstdToolPaths;
    for (const auto& tool : tools) {
        if (platform::isExecutableFile(tool)) {
            found.push_back({tool, false});
            break;
        }
    }
    return found;
}

bool hasContent(const std::filesystem::path& path) {
    const auto status = platform::fileStatus(path);
    return status && status->regular && status->size > 0;
}

bool runCandidate(const Candidate& candidate, std::string_view text, const std::filesystem::path& target,
                  const std::filesystem::path& workDirectory, const Config& config) {
    const auto uuid = platform::randomUUIDString();
    if (!uuid) return false;
    const auto input = workDirectory / ("veq-krh-in-" + *uuid + ".txt");
    // A result that tests true is an error here, so the attempt ends before a program is started.
    if (platform::writeFileAtomically(input, veq::bytesOf(text), platform::ReplacePolicy::keepExisting)) return false;

    platform::ChildProcess::Options options;
    options.executable = candidate.executable;
    if (candidate.runtime) {
        // With -e there is no script file in argv, so the first path after the script is
        // process.argv[1] and the target is process.argv[2].
        options.arguments = {"-e", std::string(compressionScript()), input.string(), target.string()};
        // Makes an Electron binary behave as plain Node.
        options.environment = {{"ELECTRON_RUN_AS_NODE", "1"}};
    } else {
        // -f lets the tool replace an existing target, and -- ends the options so that the input
        // path is not read as one.
        options.arguments = {"-q", "-f", "-o", target.string(), "--", input.string()};
    }
    options.maxOutputBytes = kMaxOutputBytes;
    options.timeLimit = config.timeLimit;
    const auto result = platform::ChildProcess::run(options);

    std::error_code ignored;
    std::filesystem::remove(input, ignored);
    // Success of the process is not enough: a missing or empty target also counts as failure.
    if (result.succeeded() && hasContent(target)) return true;
    std::filesystem::remove(target, ignored);
    return false;
}

} // namespace

std::string_view compressionScript() {
    return "const fs = require('fs');\n"
           "const zlib = require('zlib');\n"
           "const input = fs.readFileSync(process.argv[1]);\n"
           "fs.writeFileSync(process.argv[2], zlib.zstdCompressSync(input));\n";
}

bool makeZstd(std::string_view text, const std::filesystem::path& target, const std::filesystem::path& workDirectory,
              const Config& config) {
    for (const auto& candidate : candidates(config))
        if (runCandidate(candidate, text, target, workDirectory, config)) return true;
    return false;
}

} // namespace KrhCompressor

} // namespace veq
