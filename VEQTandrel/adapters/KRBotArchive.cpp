/*
 * Locates the archive root and turns the two directory levels below it into session candidates.
 * The path from resolveRoot is handed to discover or findSession, which share one walk and differ
 * in when they stop it; for a session directory, chooseLog ranks the names that parseLogName
 * accepts. Below the root, directories are opened and logs examined through the parent's open
 * handle. A directory that cannot be opened or listed contributes nothing, and the walk goes on
 * with its siblings. No state is kept between calls.
 */
#include "VEQTandrel/adapters/KRBotArchive.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/Directory.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/UserDirectory.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace veq {

namespace KRBotArchive {
namespace {

// What a log's modification time reads as when its attributes cannot be read (year 1).
constexpr std::int64_t kDistantPast = -62135769600;
// Lacks the "--" ends of other project directories, so hasProjectDirs has to test for it by name.
constexpr std::string_view kNoCwdProject = "_no-cwd_";

using platform::Directory;

// A directory entry the walk may descend into: not hidden, named in UTF-8, a directory (links
// followed).
bool isWalkable(const Directory& parent, const Directory::Entry& entry) {
    // The dot test also keeps out "." and "..". The name tests come first, as following a link
    // means asking the file system.
    return !entry.name.starts_with('.') && veq::isValidUtf8(entry.name) && parent.isDirectory(entry);
}

// Guards the last two places resolveRoot tries, which may exist without being an archive. Names
// alone decide: "--home-me--" counts, "--home" does not.
bool hasProjectDirs(const std::filesystem::path& directory) {
    const auto opened = Directory::open(directory);
    const auto entries = opened ? opened->entries() : std::nullopt;
    if (!entries) return false;
    return std::any_of(entries->begin(), entries->end(), [](const Directory::Entry& entry) {
        const std::string_view name = entry.name;
        return (name.starts_with("--") && name.ends_with("--")) || name == kNoCwdProject;
    });
}

// Absolute, without trailing slashes, so that the root reads the same however it was given.
std::optional<std::filesystem::path> absoluteDirectory(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    auto text = std::filesystem::absolute(path, ec).string();
    if (ec) return std::nullopt;
    // "/data/krh//" becomes "/data/krh", while "/" stays as it is because of the size test.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    std::filesystem::path absolute(text);
    const auto status = platform::fileStatus(absolute);
    if (!status || !status->directory) return std::nullopt;
    return absolute;
}

// A variable set to nothing counts as unset; otherwise an empty KRH_HOME would turn into
// "sessions" below the current directory.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::optional<ChosenLog> chooseLog(const Directory& session, const std::filesystem::path& sessionPath) {
    const auto entries = session.entries();
    if (!entries) return std::nullopt;
    const Directory::Entry* chosen = nullptr;
    LogName chosenLog;
    for (const auto& entry : *entries) {
        const auto log = parseLogName(entry.name);
        if (!log || !veq::isValidUtf8(entry.name)) continue;
        // Versions compare as numbers, so v10 beats v9. Equal versions replace the choice only to
        // go from compressed to plain, so of session.jsonl and session.v0.jsonl, both version 0,
        // the first listed stays.
        const bool better = !chosen || log->version > chosenLog.version ||
                            (log->version == chosenLog.version && chosenLog.compressed && !log->compressed);
        if (!better) continue;
        chosen = &entry;
        chosenLog = *log;
    }
    if (!chosen) return std::nullopt;
    return ChosenLog{sessionPath / chosen->name, chosenLog.compressed};
}

// The session's candidate, or absent when it holds no recognised log.
std::optional<KRBotAdapter::Candidate> sessionCandidate(const std::filesystem::path& root, const std::string& project,
                                                        const Directory& projectDirectory, const std::string& session) {
    const auto opened = projectDirectory.openChild(session);
    if (!opened) return std::nullopt;
    auto log = chooseLog(*opened, root / project / session);
    if (!log) return std::nullopt;
    KRBotAdapter::Candidate candidate;
    candidate.id = session;
    candidate.compressed = log->compressed;
    // Stands unless the status can be read. Such a candidate sorts behind dated ones, and without
    // an identity its summary is not cached.
    candidate.mtime = kDistantPast;
    if (const auto status = opened->childStatus(log->path.filename().native())) {
        candidate.mtime = status->mtime;
        candidate.size = status->size;
        candidate.identity = FileIdentity::of(*status);
    }
    // Moved only now, because the status lookup above still needs the file name from this path.
    candidate.logURL = std::move(log->path);
    candidate.dirKey = project;
    return candidate;
}

// Visits every session directory below the root's project directories, in discovery order, until
// visit says stop.
template <class Visit> void walk(const std::filesystem::path& root, Visit visit) {
    const auto rootDirectory = Directory::open(root);
    const auto projects = rootDirectory ? rootDirectory->entries() : std::nullopt;
    if (!projects) return;
    for (const auto& project : *projects) {
        if (!isWalkable(*rootDirectory, project)) continue;
        const auto projectDirectory = rootDirectory->openChild(project.name);
        const auto sessions = projectDirectory ? projectDirectory->entries() : std::nullopt;
        if (!sessions) continue;
        for (const auto& session : *sessions) {
            if (!isWalkable(*projectDirectory, session)) continue;
            // Returns rather than breaks, so a stop ends the walk over the projects too.
            if (!visit(project.name, *projectDirectory, session.name)) return;
        }
    }
}

// Decimal digits after at most one sign, within the 64-bit range.
std::optional<std::int64_t> parseVersion(std::string_view digits) {
    // from_chars accepts a minus but no plus, so the plus is removed by hand; the second test
    // keeps "+-5" from being read as -5. "+3" gives 3, while "2x", an empty text and an
    // overflowing number give nothing.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

} // namespace

std::string expandTilde(const std::string& path) {
    if (!path.starts_with('~')) return path;
    const auto slash = path.find('/');
    // For "~/a" the slash is at 1 and the user is empty; for "~bob/a" it is at 4 and the user is
    // "bob". With no slash the rest of the text is the user.
    const auto user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = user.empty() ? platform::homeDirectory() : platform::homeDirectoryOfUser(user);
    if (!home) return path;
    return home->string() + (slash == std::string::npos ? "" : path.substr(slash));
}

std::optional<std::filesystem::path> resolveRoot(const std::optional<std::filesystem::path>& explicitRoot) {
    // An explicit root that is no directory gives absent and does not fall back to the places
    // below.
    if (explicitRoot) return absoluteDirectory(*explicitRoot);
    const auto krhHome = environment("KRH_HOME");
    const auto home = platform::homeDirectory();
    if (const auto root = environment("VEQ_KRH_SESSIONS_ROOT")) {
        if (auto found = absoluteDirectory(expandTilde(*root))) return found;
    }
    if (krhHome) {
        if (auto found = absoluteDirectory(std::filesystem::path(*krhHome) / "sessions")) return found;
    }
    if (home) {
        if (auto found = absoluteDirectory(*home / ".krh" / "sessions")) return found;
    }
    // The bare directories come after both "sessions" directories, so ~/.krh/sessions wins over
    // $KRH_HOME itself.
    if (krhHome) {
        if (auto found = absoluteDirectory(*krhHome); found && hasProjectDirs(*found)) return found;
    }
    if (home) {
        if (auto found = absoluteDirectory(*home / ".krh"); found && hasProjectDirs(*found)) return found;
    }
    return std::nullopt;
}

std::optional<LogName> parseLogName(std::string_view name) {
    if (!name.starts_with("session")) return std::nullopt;
    LogName parsed;
    if (name.ends_with(".zstd")) {
        parsed.compressed = true;
        name.remove_suffix(5);
    }
    if (!name.ends_with(".jsonl")) return std::nullopt;
    name.remove_suffix(6);
    if (name.starts_with("session.v")) {
        // "session.v12.jsonl.zstd" has lost both endings by now, and what follows the nine
        // characters of "session.v" is "12". A version that cannot be parsed counts as 0, so
        // "session.vx.jsonl" is still a log and ranks with session.jsonl.
        parsed.version = parseVersion(name.substr(9)).value_or(0);
    } else if (name != "session") {
        return std::nullopt;
    }
    return parsed;
}

std::optional<ChosenLog> pickLatestLog(const std::filesystem::path& sessionDirectory) {
    const auto opened = Directory::open(sessionDirectory);
    if (!opened) return std::nullopt;
    return chooseLog(*opened, sessionDirectory);
}

std::vector<KRBotAdapter::Candidate> discover(const std::filesystem::path& root) {
    std::vector<KRBotAdapter::Candidate> candidates;
    walk(root, [&](const std::string& project, const Directory& projectDirectory, const std::string& session) {
        if (auto candidate = sessionCandidate(root, project, projectDirectory, session))
            candidates.push_back(std::move(*candidate));
        return true;
    });
    return candidates;
}

std::optional<KRBotAdapter::Candidate> findSession(const std::filesystem::path& root, std::string_view id) {
    std::optional<KRBotAdapter::Candidate> found;
    walk(root, [&](const std::string& project, const Directory& projectDirectory, const std::string& session) {
        // A directory of that name without a recognised log leaves `found` absent, so the walk
        // goes on and a later project's session of the same name can still match.
        if (session == id) found = sessionCandidate(root, project, projectDirectory, session);
        return !found;
    });
    return found;
}

} // namespace KRBotArchive

} // namespace veq
