#pragma once

#include "VEQTandrel/adapters/KRBotAdapter.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// Finding the harness archive and walking it. Entries whose names are not valid UTF-8 are passed
// over; nothing is ever opened by a name that did not come from a directory listing.
namespace KRBotArchive {

// The archive root, absolute: the explicit root alone when given, else the first directory of
// $VEQ_KRH_SESSIONS_ROOT (tilde expanded), $KRH_HOME/sessions, ~/.krh/sessions, $KRH_HOME and ~/.krh
// (the last two only when they hold project directories).
std::optional<std::filesystem::path> resolveRoot(const std::optional<std::filesystem::path>& explicitRoot);

// Every session under the root with a recognised log, in the file system's listing order.
std::vector<KRBotAdapter::Candidate> discover(const std::filesystem::path& root);

// The first session in discovery order whose directory name equals `id` exactly.
std::optional<KRBotAdapter::Candidate> findSession(const std::filesystem::path& root, std::string_view id);

struct ChosenLog {
    std::filesystem::path path;
    bool compressed = false;
};

// The session directory's log: the highest version, and at equal versions the plain one, the first
// listed among equals.
std::optional<ChosenLog> pickLatestLog(const std::filesystem::path& sessionDirectory);

// The version of a log name ("session.jsonl" is 0, "session.vN.jsonl" is N, either with ".zstd"),
// and whether it is compressed; absent for any other name.
struct LogName {
    std::int64_t version = 0;
    bool compressed = false;
};
std::optional<LogName> parseLogName(std::string_view name);

// A tilde alone or before "/" becomes the home directory, "~user" that user's home directory.
std::string expandTilde(const std::string& path);

} // namespace KRBotArchive

} // namespace veq
