/*
 * Writes files so that a reader sees either the old content or the whole new one, removes
 * temporaries that interrupted writes left behind, and reads regular files up to a size limit. A
 * write goes to a uniquely named temporary in the target's own directory, is synced, and only then
 * takes the target's name. The cleanup recognises those temporaries by the same name pattern, so
 * the two must change together. Failures come back as error codes, kinds or empty optionals.
 */
#include "VEQTandrel/platform/FileSystem.h"

#include "VEQTandrel/platform/Directory.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace veq {

namespace platform {
namespace {

// A temporary file is named "." + the target's name + kTemporaryInfix + mkostemp's unique letters.
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::string_view kTemporaryUnique = "XXXXXX";

std::error_code lastError() { return {errno, std::generic_category()}; }

// Loops because write may accept only part of the bytes: if 4096 of 10000 are taken, the next call
// starts at offset 4096. An interrupted call is repeated, and empty input succeeds without a
// write.
std::error_code writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Syncing the directory makes the new name itself last through a crash, which syncing the file
// does not promise. It is best effort: by then the target is in place, so a failure here is not
// reported.
void syncDirectory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

} // namespace

std::error_code writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                    ReplacePolicy policy) {
    // The temporary shares the target's directory because rename and link work only within one
    // file system. A bare file name has no parent path, so "." stands in.
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string temporaryName =
        "." + target.filename().string() + std::string(kTemporaryInfix) + std::string(kTemporaryUnique);
    std::string pattern = (dir / temporaryName).string();
    // mkostemp overwrites the trailing X letters in place, so it needs a writable, NUL-terminated
    // buffer, from which the final name is read afterwards.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file with mode 0600, so the content is never readable by others.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return lastError();
    const std::filesystem::path temp(name.data());
    // The error code is built as the argument, before unlink runs, so unlink cannot overwrite the
    // errno being reported.
    auto fail = [&](std::error_code ec) {
        ::unlink(temp.c_str());
        return ec;
    };
    if (auto ec = writeAll(fd.get(), bytes)) return fail(ec);
    if (::fchmod(fd.get(), 0600) != 0) return fail(lastError());
    // The data must reach the disk before the name changes; otherwise a crash could leave the
    // target's name on an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(lastError());
    fd.reset();
    if (policy == ReplacePolicy::replace) {
        // rename swaps the name in one step, so the target is never absent in between.
        if (::rename(temp.c_str(), target.c_str()) != 0) return fail(lastError());
    } else {
        // link() fails with EEXIST instead of replacing what is there.
        if (::link(temp.c_str(), target.c_str()) != 0) return fail(lastError());
        ::unlink(temp.c_str());
    }
    syncDirectory(dir);
    return {};
}

// Strips the name from the front, piece by piece: for the target "a.json", ".a.json.tmp.Ab3xYz"
// leaves "Ab3xYz" and matches, while ".a.json.tmp.Ab3" is too short and does not.
bool isAtomicWriteTemporary(std::string_view name, std::string_view targetName) {
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(targetName)) return false;
    name.remove_prefix(targetName.size());
    if (!name.starts_with(kTemporaryInfix)) return false;
    name.remove_prefix(kTemporaryInfix.size());
    // mkostemp draws its letters from A-Z, a-z and 0-9.
    const auto isUniqueLetter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    return name.size() == kTemporaryUnique.size() && std::all_of(name.begin(), name.end(), isUniqueLetter);
}

std::size_t removeLeftoverTemporaries(const std::filesystem::path& directory,
                                      std::span<const std::string_view> targetNames,
                                      std::chrono::system_clock::time_point before) {
    const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    // Names are gathered first and removed afterwards, so the directory does not change while it
    // is being listed. If the listing fails partway, the names found so far are still handled.
    std::vector<std::string> candidates;
    readDirectoryEntries(dir.get(), [&](std::string_view name, unsigned char) {
        const auto ours = [&](std::string_view target) { return isAtomicWriteTemporary(name, target); };
        if (std::any_of(targetNames.begin(), targetNames.end(), ours)) candidates.emplace_back(name);
    });
    std::size_t removed = 0;
    for (const auto& name : candidates) {
        // The entry's own status (a link is not followed), and unlinkat removes the entry, never what a
        // link names, and no directory.
        struct stat status {};
        if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        // A temporary modified at or after the given time is kept, since a write still in progress
        // may own it.
        if (modified >= before) continue;
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

// Reads in two stages: first up to the size seen at opening, then whatever was added since. The
// limit is applied in both, so a growing file cannot exceed it.
RegularFileContent readRegularFileContent(const std::filesystem::path& path, std::uint64_t maxBytes) {
    using Kind = RegularFileContent::Kind;
    auto refusal = RegularFile::Refusal::unreadable;
    auto reader = RegularFile::open(path, &refusal);
    if (!reader) {
        switch (refusal) {
        case RegularFile::Refusal::missing: return {Kind::missing, {}};
        case RegularFile::Refusal::notRegular: return {Kind::notRegular, {}};
        case RegularFile::Refusal::unreadable: break;
        }
        return {Kind::unreadable, {}};
    }
    if (reader->sizeAtOpen() > maxBytes) return {Kind::tooLarge, {}};
    std::string content;
    content.resize(static_cast<std::size_t>(reader->sizeAtOpen()));
    std::size_t done = 0;
    while (done < content.size()) {
        const auto n = reader->read({content.data() + done, content.size() - done});
        if (!n) return {Kind::unreadable, {}};
        // The file ended early, so it shrank after opening; the resize below cuts off the unread
        // zero bytes.
        if (*n == 0) break;
        done += *n;
    }
    content.resize(done);
    // The file may have grown since it was opened: read on through a small buffer, so that the
    // common case of no growth never reallocates the whole content.
    char more[65536];
    while (true) {
        const auto n = reader->read(more);
        if (!n) return {Kind::unreadable, {}};
        if (*n == 0) return {Kind::ok, std::move(content)};
        // Checked before appending, so the content never passes the limit: with maxBytes 100 and
        // 90 bytes held, 10 more are accepted and 11 give tooLarge.
        if (content.size() + *n > maxBytes) return {Kind::tooLarge, {}};
        content.append(more, *n);
    }
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
    auto content = readRegularFileContent(path, maxBytes);
    if (content.kind != RegularFileContent::Kind::ok) return std::nullopt;
    return std::move(content.bytes);
}

// A non-empty HOME wins over the user database; an unset or empty one falls through to the entry
// of the real user id.
std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    // The strings that pwd points to live in this buffer, so it must last until pw_dir has been
    // copied into the returned path.
    std::vector<char> buffer(16384);
    struct passwd pwd {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

} // namespace platform

} // namespace veq
