#pragma once

#include "VEQTandrel/adapters/LogSummary.h"
#include "VEQTandrel/adapters/ZstdHelper.h"

#include "support/TestSupport.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// Readable failure messages for summaries.
inline void PrintTo(const LogSummary& s, std::ostream* out) {
    *out << "{count " << s.count << ", title " << (s.title ? "\"" + *s.title + "\"" : "none") << ", cwd "
         << (s.cwd ? "\"" + *s.cwd + "\"" : "none") << "}";
}

namespace krbottest {

// One zstd frame of the text, made with libzstd.
std::string zstdFrame(std::string_view text, int level = 3);
// A few kilobytes of zstd frames that decode to at least `decodedBytes` NUL bytes.
std::string zstdBomb(std::uint64_t decodedBytes);

// A header line and record lines of a harness log, as compact JSON.
std::string headerLine(std::string_view id, std::optional<std::string_view> cwd = std::nullopt);
std::string recordLine(std::string_view type, std::optional<std::int64_t> seq, boost::json::object data,
                       std::optional<std::int64_t> time = std::nullopt);
// The lines joined by line feeds, with one at the end.
std::string logText(const std::vector<std::string>& lines);

// Sets a file's modification time (links followed).
void setMtime(const std::filesystem::path& path, std::int64_t seconds);

// A harness archive in a scratch directory: root / project / session / log.
class Archive {
public:
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path session(std::string_view project, std::string_view session) const;
    // Writes a log and, when given, sets its modification time; returns its path.
    std::filesystem::path add(std::string_view project, std::string_view session, std::string_view fileName,
                              std::string_view content, std::optional<std::int64_t> mtime = std::nullopt) const;

private:
    veqtest::ScratchDir dir_;
};

// Runtime stand-ins for the node tier (this machine's node has no zstd in its zlib). Each is an
// executable in a scratch directory; the zstd one runs the given "-e" program in /usr/bin/node with
// zlib.zstdDecompressSync backed by /usr/bin/zstd, from the root directory (so relative paths fail),
// and refuses to run without ELECTRON_RUN_AS_NODE=1. The stuck one passes its probe, but every other
// run says "running" into the FIFO stuckRunning() (waiting for a reader) and then never ends.
// Every start appends a line to starts() (the stuck runtime's probes excepted).
class Runtimes {
public:
    Runtimes();
    static bool available();

    std::filesystem::path zstdRuntime() const { return dir_ / "zstd-runtime"; }
    std::filesystem::path sleepingRuntime() const { return dir_ / "sleeping-runtime"; }
    std::filesystem::path failingRuntime() const { return dir_ / "failing-runtime"; }
    std::filesystem::path stuckRuntime() const { return dir_ / "stuck-runtime"; }
    std::filesystem::path stuckRunning() const { return dir_ / "stuck-running"; }
    // The number of times any stand-in was started.
    std::size_t starts() const;

private:
    veqtest::ScratchDir dir_;
};

// A decompressor that finds /usr/bin/zstd, so compressed logs are decoded in this process.
std::shared_ptr<ZstdHelper::Decompressor> libzstdTier();
// A decompressor whose only candidate is the zstd runtime stand-in.
std::shared_ptr<ZstdHelper::Decompressor> runtimeTier(const Runtimes& runtimes);
// A decompressor whose only candidate is the stuck runtime stand-in, its runs limited to `runLimit`.
std::shared_ptr<ZstdHelper::Decompressor> stuckTier(const Runtimes& runtimes, std::chrono::milliseconds runLimit);

} // namespace krbottest

} // namespace veq
