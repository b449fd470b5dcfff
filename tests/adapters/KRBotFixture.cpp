/*
 * Builds the logs, archives and decompressors that the KRBot tests run against. Text goes from
 * headerLine and recordLine through logText, and optionally zstdFrame, into Archive::add, which
 * writes the file and can fix its time. Runtimes writes small executable scripts that act as
 * external decompressors and log their starts to one shared file, so tests can count processes.
 * The tier functions then configure a Decompressor to use either the zstd tool or exactly one of
 * those scripts; the Runtimes object has to outlive the use of its scripts.
 */
#include "KRBotFixture.h"

#include "VEQTandrel/core/VEQJson.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace veq {

namespace krbottest {

// The buffer starts at the largest size the compressed text can need and is cut to the real size
// afterwards. The result of ZSTD_compress is either a size or an error code, so it must be checked
// before it is used as a length.
std::string zstdFrame(std::string_view text, int level) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const auto n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress failed");
    out.resize(n);
    return out;
}

// Compresses a single block of 64 MiB and repeats the frame, so building it never needs the full
// decoded size in memory. The size is rounded up to whole frames: 64 MiB plus one byte gives two
// frames, which decode to 128 MiB.
std::string zstdBomb(std::uint64_t decodedBytes) {
    constexpr std::size_t kFrameBytes = std::size_t{64} << 20;
    const auto frame = zstdFrame(std::string(kFrameBytes, '\0'));
    std::string bomb;
    for (std::uint64_t decoded = 0; decoded < decodedBytes; decoded += kFrameBytes)
        bomb += frame;
    return bomb;
}

std::string headerLine(std::string_view id, std::optional<std::string_view> cwd) {
    boost::json::object header{{"type", "session/header"}, {"version", 3},      {"id", id},
                               {"createdAt", 1765000000},  {"isSeeded", false}, {"delegationDepth", 0}};
    if (cwd) header["cwd"] = *cwd;
    return VEQJson::serialize(header);
}

std::string recordLine(std::string_view type, std::optional<std::int64_t> seq, boost::json::object data,
                       std::optional<std::int64_t> time) {
    // Optional keys are left out, not written as null, since the tests treat the two as different
    // input. Keys keep the order of insertion: type, seq, time, data.
    boost::json::object record{{"type", type}};
    if (seq) record["seq"] = *seq;
    if (time) record["time"] = *time;
    record["data"] = std::move(data);
    return VEQJson::serialize(record);
}

std::string logText(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Sets the access time as well. The call also moves the file's change time to the present, which
// cannot be set back; the cache tests depend on that.
void setMtime(const std::filesystem::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

std::filesystem::path Archive::session(std::string_view project, std::string_view session) const {
    return dir_.path() / std::string(project) / std::string(session);
}

std::filesystem::path Archive::add(std::string_view project, std::string_view session, std::string_view fileName,
                                   std::string_view content, std::optional<std::int64_t> mtime) const {
    // The parameter hides the method of the same name, hence the explicit this.
    const auto path = this->session(project, session) / std::string(fileName);
    veqtest::writeFile(path, content);
    // Has to follow the write, which would otherwise replace the chosen time with the current one.
    if (mtime) setMtime(path, *mtime);
    return path;
}

namespace {

// The start is recorded before the checks, so refused runs count too. The argument list is rebuilt
// without "-e" and the program text, so the evaluated program finds its own arguments right after
// the executable. If /usr/bin/zstd fails, execFileSync throws, and damaged input surfaces as an
// exception in that program.
constexpr std::string_view kNodeStandIn = R"JS('use strict';
const fs = require('fs');
fs.appendFileSync(process.env.STANDIN_STARTS, 'start\n');
if (process.env.ELECTRON_RUN_AS_NODE !== '1') process.exit(97);
const args = process.argv.slice(2);
if (args[0] !== '-e') process.exit(98);
const zlib = require('zlib');
const { execFileSync } = require('child_process');
zlib.zstdDecompressSync = (input, options) => {
  const buffer = execFileSync('/usr/bin/zstd', ['-dc'], { input, stdio: ['pipe', 'pipe', 'ignore'] });
  return options && options.info ? { buffer, engine: { bytesWritten: input.length } } : buffer;
};
process.argv = [process.argv[0], ...args.slice(2)];
// Relative file arguments would break here: they must come absolute.
process.chdir('/');
eval(args[1]);
)JS";

void writeExecutable(const std::filesystem::path& path, std::string_view content) {
    veqtest::writeFile(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

} // namespace

Runtimes::Runtimes() {
    const auto starts = (dir_ / "starts").string();
    writeExecutable(dir_ / "stand-in.js", kNodeStandIn);
    // exec replaces the shell, so the process that was started is node itself and ending it leaves
    // no child behind. The sleeping and stuck scripts do the same with sleep.
    writeExecutable(zstdRuntime(), "#!/bin/sh\nSTANDIN_STARTS='" + starts + "' exec /usr/bin/node '" +
                                       (dir_ / "stand-in.js").string() + "' \"$@\"\n");
    writeExecutable(sleepingRuntime(), "#!/bin/sh\necho start >> '" + starts + "'\nexec sleep 1000\n");
    writeExecutable(failingRuntime(), "#!/bin/sh\necho start >> '" + starts + "'\nexit 1\n");
    // A probe is recognised by its program text in "$2" and leaves before the start is recorded.
    writeExecutable(stuckRuntime(),
                    "#!/bin/sh\ncase \"$2\" in *'zstdDecompressSync ==='*) exit 0 ;; esac\necho start >> '" + starts +
                        "'\necho running > '" + stuckRunning().string() + "'\nexec sleep 1000\n");
    // The FIFO must exist before the stuck script runs; otherwise its redirection would create a
    // plain file and not wait for a reader.
    if (::mkfifo(stuckRunning().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

bool Runtimes::available() {
    return std::filesystem::exists("/usr/bin/node") && std::filesystem::exists("/usr/bin/zstd");
}

std::size_t Runtimes::starts() const {
    const auto text = veqtest::readFile(dir_ / "starts");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::shared_ptr<ZstdHelper::Decompressor> libzstdTier() {
    ZstdHelper::Config config;
    config.zstdToolPaths = {"/usr/bin/zstd"};
    return std::make_shared<ZstdHelper::Decompressor>(config);
}

namespace {

// Clears the other ways to find a decoder, the tool paths and the environment, so the result does
// not depend on the machine running the tests.
std::shared_ptr<ZstdHelper::Decompressor> onlyRuntime(const std::filesystem::path& runtime,
                                                      std::chrono::milliseconds runLimit) {
    ZstdHelper::Config config;
    config.zstdToolPaths = {};
    config.runtimeFromEnvironment = false;
    config.runtimePaths = {runtime};
    config.runTimeLimit = runLimit;
    return std::make_shared<ZstdHelper::Decompressor>(config);
}

} // namespace

std::shared_ptr<ZstdHelper::Decompressor> runtimeTier(const Runtimes& runtimes) {
    return onlyRuntime(runtimes.zstdRuntime(), ZstdHelper::Config{}.runTimeLimit);
}

std::shared_ptr<ZstdHelper::Decompressor> stuckTier(const Runtimes& runtimes, std::chrono::milliseconds runLimit) {
    return onlyRuntime(runtimes.stuckRuntime(), runLimit);
}

} // namespace krbottest

} // namespace veq
