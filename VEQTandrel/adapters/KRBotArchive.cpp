#include "VEQTandrel/adapters/KRBotArchive.h"

#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/UserDirectory.h"

#include <charconv>
#include <cstdlib>

namespace KRBotArchive {
namespace {

// What a log's modification time reads as when its attributes cannot be read (year 1).
constexpr std::int64_t kDistantPast = -62135769600;
constexpr std::string_view kNoCwdProject = "_no-cwd_";

struct Entry {
    std::string name;
    std::filesystem::path path;
};

enum class Listing { directoriesOnly, everything };

bool isDirectory(const std::filesystem::path& path) {
    const auto status = platform::fileStatus(path);
    return status && status->directory;
}

// The entries of a directory; absent when it cannot be listed completely. For directoriesOnly,
// hidden entries and everything that is not a directory (links followed) are left out.
std::optional<std::vector<Entry>> list(const std::filesystem::path& directory, Listing listing) {
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!veq::isValidUtf8(name)) continue;
        if (listing == Listing::directoriesOnly) {
            std::error_code typeError;
            if (name.starts_with('.') || !it->is_directory(typeError)) continue;
        }
        entries.push_back({std::move(name), it->path()});
    }
    if (ec) return std::nullopt;
    return entries;
}

bool hasProjectDirs(const std::filesystem::path& directory) {
    const auto entries = list(directory, Listing::everything);
    if (!entries) return false;
    for (const auto& entry : *entries) {
        const std::string_view name = entry.name;
        if ((name.starts_with("--") && name.ends_with("--")) || name == kNoCwdProject) return true;
    }
    return false;
}

// Absolute, without trailing slashes, so that the root reads the same however it was given.
std::optional<std::filesystem::path> absoluteDirectory(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    auto text = std::filesystem::absolute(path, ec).string();
    if (ec) return std::nullopt;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::filesystem::path absolute(text);
    if (!isDirectory(absolute)) return std::nullopt;
    return absolute;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

KRBotAdapter::Candidate makeCandidate(const Entry& project, const Entry& session, ChosenLog log) {
    KRBotAdapter::Candidate candidate;
    candidate.id = session.name;
    candidate.compressed = log.compressed;
    candidate.mtime = kDistantPast;
    if (const auto status = platform::fileStatus(log.path)) {
        candidate.mtime = status->mtime;
        candidate.size = status->size;
    }
    candidate.logURL = std::move(log.path);
    candidate.dirKey = project.name;
    return candidate;
}

// Visits every session directory with a recognised log, in discovery order, until visit says stop.
template <class Visit> void walk(const std::filesystem::path& root, Visit visit) {
    const auto projects = list(root, Listing::directoriesOnly);
    if (!projects) return;
    for (const auto& project : *projects) {
        const auto sessions = list(project.path, Listing::directoriesOnly);
        if (!sessions) continue;
        for (const auto& session : *sessions) {
            if (!visit(project, session)) return;
        }
    }
}

// Decimal digits after at most one sign, within the 64-bit range.
std::optional<std::int64_t> parseVersion(std::string_view digits) {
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
    const auto user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = user.empty() ? platform::homeDirectory() : platform::homeDirectoryOfUser(user);
    if (!home) return path;
    return home->string() + (slash == std::string::npos ? "" : path.substr(slash));
}

std::optional<std::filesystem::path> resolveRoot(const std::optional<std::filesystem::path>& explicitRoot) {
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
        parsed.version = parseVersion(name.substr(9)).value_or(0);
    } else if (name != "session") {
        return std::nullopt;
    }
    return parsed;
}

std::optional<ChosenLog> pickLatestLog(const std::filesystem::path& sessionDirectory) {
    const auto entries = list(sessionDirectory, Listing::everything);
    if (!entries) return std::nullopt;
    std::optional<ChosenLog> chosen;
    std::int64_t chosenVersion = 0;
    for (const auto& entry : *entries) {
        const auto log = parseLogName(entry.name);
        if (!log) continue;
        const bool better = !chosen || log->version > chosenVersion ||
                            (log->version == chosenVersion && chosen->compressed && !log->compressed);
        if (!better) continue;
        chosen = ChosenLog{entry.path, log->compressed};
        chosenVersion = log->version;
    }
    return chosen;
}

std::vector<KRBotAdapter::Candidate> discover(const std::filesystem::path& root) {
    std::vector<KRBotAdapter::Candidate> candidates;
    walk(root, [&](const Entry& project, const Entry& session) {
        if (auto log = pickLatestLog(session.path)) candidates.push_back(makeCandidate(project, session, std::move(*log)));
        return true;
    });
    return candidates;
}

std::optional<KRBotAdapter::Candidate> findSession(const std::filesystem::path& root, std::string_view id) {
    std::optional<KRBotAdapter::Candidate> found;
    walk(root, [&](const Entry& project, const Entry& session) {
        if (session.name != id) return true;
        if (auto log = pickLatestLog(session.path)) found = makeCandidate(project, session, std::move(*log));
        return !found;
    });
    return found;
}

} // namespace KRBotArchive
