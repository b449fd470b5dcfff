/*
 * Answers probes, listings and event reads from a tree of JSON-lines logs. Each public read first
 * walks the tree into a ClaudeSessionFiles, whose positions then name the logs in the private
 * helpers. Listing picks the newest positions and summarizes each through the shared index, which
 * supplies line counts and titles; reading events asks the same index for a checkpoint and maps
 * only the lines wanted. The cancel signal is taken once per call and handed down, and exceptions
 * from the library end as the empty or absent answer.
 */
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"

#include "VEQTandrel/adapters/ClaudeEventMapper.h"
#include "VEQTandrel/adapters/ClaudeLogReader.h"
#include "VEQTandrel/adapters/ClaudeSessionFiles.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/Graphemes.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/UnicodeText.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

namespace veq {

namespace {

constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();

// Made absolute once, so that a later change of the working directory cannot move the source.
std::filesystem::path resolveRoot(std::optional<std::filesystem::path> given) {
    if (!given) {
        const auto home = platform::homeDirectory();
        // Without a home directory the root stays empty, which isDirectory() refuses, so the probe
        // reports offline.
        if (!home) return {};
        given = *home / ".claude" / "projects";
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*given, ec);
    if (ec) absolute = *given;
    absolute = absolute.lexically_normal();
    // A path ending in a separator has no file name: "/a/b/" becomes "/a/b". The bare root "/" has
    // no relative part either and is left as it is.
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

bool isDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// "-home-me-app" gives "app", and so does "app-", because empty pieces never replace the last word
// found. A name of dashes alone comes back whole. Capping a failed find at the name's size lets
// the final word end there, and the next start, one past the size, ends the loop.
std::string lastDashSeparatedWord(std::string_view name) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dash = std::min(name.find('-', start), name.size());
        if (dash > start) last = name.substr(start, dash - start);
        start = dash + 1;
    }
    return std::string(last.empty() ? name : last);
}

// Nothing may escape an adapter: a library that throws (allocation, JSON) ends in the fallback.
template <class Result, class Work> Result withoutThrowing(Result fallback, Work work) noexcept {
    // Only exceptions derived from std::exception become the fallback; anything else thrown would
    // meet noexcept and end the process.
    try {
        return work();
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

ClaudeCodeAdapter::ClaudeCodeAdapter(std::optional<std::filesystem::path> projectsRoot, platform::Clock clock,
                                     std::shared_ptr<ClaudeLogIndex> index)
    : projectsRoot_(resolveRoot(std::move(projectsRoot))), clock_(std::move(clock)),
      index_(index ? std::move(index) : std::make_shared<ClaudeLogIndex>()) {}

std::string ClaudeCodeAdapter::sourceDescription() const {
    return "官方 CLI + 文档化本地会话记录（~/.claude/projects/**/*.jsonl）";
}

ProbeResult ClaudeCodeAdapter::probe() {
    return withoutThrowing(ProbeResult{}, [&] {
        // Checked before the walk so that a missing directory and an empty one get different
        // sentences, though both count as offline.
        if (!isDirectory(projectsRoot_)) {
            const auto shown = projectsRoot_.empty() ? std::string("~/.claude/projects") : projectsRoot_.string();
            return ProbeResult{AdapterHealth::offline, {}, "未找到 " + shown + "，可能未安装 Claude Code 或从未使用"};
        }
        const auto count = ClaudeSessionFiles::discover(projectsRoot_, false).size();
        if (count == 0) return ProbeResult{AdapterHealth::offline, {}, "目录存在但没有会话记录"};
        return ProbeResult{
            AdapterHealth::online, {"read", "artifact"}, "发现 " + std::to_string(count) + " 个会话文件"};
    });
}

std::vector<std::size_t> ClaudeCodeAdapter::newest(const ClaudeSessionFiles& files, std::int64_t limit) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // A log whose status could not be read takes the oldest date and so sorts behind the dated
    // ones.
    const auto time = [&](std::size_t i) {
        const auto& status = files.status(i);
        return status ? status->mtime : kDistantPast;
    };
    // A limit of zero or less counts as 1, and one beyond the number of files is cut to it: with 5
    // files, limit 0 gives 1 and limit 100 gives 5. With no files n is 0 and the result is empty.
    const auto n = std::min(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(1, limit)));
    // Newest first across the whole tree; equal times keep the order of the walk.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          const auto ta = time(a);
                          const auto tb = time(b);
                          // partial_sort is not stable, so the comparison itself must settle equal
                          // times by position.
                          return ta != tb ? ta > tb : a < b;
                      });
    order.resize(n);
    return order;
}

std::vector<SessionSummary> ClaudeCodeAdapter::summarizeNewest(const ClaudeSessionFiles& files,
                                                               std::int64_t limit) const {
    std::vector<SessionSummary> summaries;
    // One mapper serves the whole listing so that its parser's buffers are reused, and one signal
    // is held throughout: replacing the adapter's signal meanwhile affects later calls only.
    ClaudeEventMapper mapper;
    const auto cancel = cancelSignal();
    for (const auto index : newest(files, limit))
        summaries.push_back(summarize(files, index, mapper, *cancel));
    return summaries;
}

std::vector<SessionSummary> ClaudeCodeAdapter::listSessions(std::int64_t limit) {
    return withoutThrowing(std::vector<SessionSummary>{},
                           [&] { return summarizeNewest(ClaudeSessionFiles::discover(projectsRoot_, true), limit); });
}

std::optional<std::vector<SessionSummary>> ClaudeCodeAdapter::listOnlineSessions(std::int64_t limit) {
    return withoutThrowing(std::optional<std::vector<SessionSummary>>{},
                           [&]() -> std::optional<std::vector<SessionSummary>> {
                               const auto files = ClaudeSessionFiles::discover(projectsRoot_, true);
                               // No files: the probe would say offline (a root that is no directory has none).
                               if (files.empty()) return std::nullopt;
                               return summarizeNewest(files, limit);
                           });
}

SessionSummary ClaudeCodeAdapter::summarize(const ClaudeSessionFiles& files, std::size_t index,
                                            ClaudeEventMapper& mapper, const platform::CancelSignal& cancel) const {
    const auto sessionId = files.sessionId(index);
    const auto relative = files.relativePath(index);
    const auto& status = files.status(index);
    // Filled first with what the walk alone can tell, so that every early return below still gives
    // a usable entry: the start of the id as title, a count of 0, and the workspace from the first
    // directory. "-home-me-app/x.jsonl" gives "app"; without a slash the log's own name is used.
    SessionSummary summary{std::string(sessionId),
                           id(),
                           std::string(platform::Graphemes::prefix(sessionId, kFallbackTitleCharacters)),
                           status ? status->mtime : kDistantPast,
                           0,
                           lastDashSeparatedWord(relative.substr(0, relative.find('/')))};
    // Anything but a regular file reads as nothing, and so does a log that fails in any way:
    // it stays in the list, and the other logs are listed all the same.
    if (!status || !status->regular) return summary;
    try {
        const std::string key(relative);
        // The index is asked with the status from the walk first; the log is opened only when that
        // finds no entry.
        auto entry = index_->cached(key, *status);
        if (!entry) {
            if (const auto file = platform::RegularFile::open(files.path(index)))
                entry = index_->entryFor(key, *file, mapper, &cancel);
        }
        if (!entry || !entry->readable) return summary;
        summary.eventCount = entry->lines;
        if (entry->title) summary.title = *entry->title;
    } catch (const std::exception&) {}
    return summary;
}

std::vector<SessionEvent> ClaudeCodeAdapter::readEventsOf(const ClaudeSessionFiles& files, std::size_t index,
                                                          const std::string& sessionId, std::int64_t sinceSeq,
                                                          std::int64_t limit,
                                                          const platform::CancelSignal& cancel) const {
    std::vector<SessionEvent> events;
    // Nothing can follow the largest number, and sinceSeq + 1 below would overflow.
    if (sinceSeq == kMaxSeq) return events;
    const auto file = platform::RegularFile::open(files.path(index));
    if (!file) return events;
    ClaudeEventMapper mapper;
    const auto entry = index_->entryFor(std::string(files.relativePath(index)), *file, mapper, &cancel);
    // Numbering starts at 1, so a negative sinceSeq reads from the beginning just as 0 does.
    const std::int64_t first = std::max<std::int64_t>(1, sinceSeq + 1);
    if (!entry || !entry->readable || first > entry->lines) return events;
    const std::int64_t n = std::max<std::int64_t>(1, limit);
    // Both ends are inclusive: sinceSeq 10 with limit 5 gives first 11 and last 15. The comparison
    // is arranged so that first + (n - 1) is computed only when it fits; otherwise last is the
    // largest number.
    const std::int64_t last = first > kMaxSeq - (n - 1) ? kMaxSeq : first + (n - 1);
    // Taken once, so events of this read that carry no time of their own all get the same one.
    const auto time = clock_.unixSeconds();
    // The checkpoint may lie before first; the callback passes over the lines in between without
    // parsing them. The end recorded in the entry bounds the read, so the events come from the
    // same stretch of the log that the line count was checked against.
    const auto start = entry->checkpointFor(first);
    const bool read = ClaudeLogReader::readRange(
        *file, start.offset, start.seq - 1, entry->end.textEnd,
        [&](std::int64_t seq, const LogLine& line) {
            if (seq < first) return true;
            // An overlong line is not parsed but still becomes an event under its own number, so
            // the numbering shows no gap.
            events.push_back(line.overlong ? ClaudeEventMapper::unparsableLine(line.text, sessionId, seq, time)
                                           : mapper.parseLine(line.text, sessionId, seq, time));
            return seq < last;
        },
        &cancel);
    // A read that failed or was cancelled gives no events at all, so a partial result is not
    // mistaken for a complete one.
    if (!read) events.clear();
    return events;
}

std::vector<SessionEvent> ClaudeCodeAdapter::readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                                        std::int64_t limit) {
    return withoutThrowing(std::vector<SessionEvent>{}, [&] {
        // Files are found by comparing ids with what the walk discovers; no path is built from the id.
        const auto files = ClaudeSessionFiles::find(projectsRoot_, sessionId);
        if (files.empty()) return std::vector<SessionEvent>{};
        // The temporary pointer from cancelSignal() lives until the whole return expression is
        // done, so the reference stays valid throughout the read.
        return readEventsOf(files, 0, sessionId, sinceSeq, limit, *cancelSignal());
    });
}

std::optional<ListedSessionEvents> ClaudeCodeAdapter::readListedSession(const std::string& sessionId,
                                                                        std::int64_t sinceSeq, std::int64_t limit,
                                                                        std::int64_t lookupLimit) {
    return withoutThrowing(std::optional<ListedSessionEvents>{}, [&]() -> std::optional<ListedSessionEvents> {
        const auto files = ClaudeSessionFiles::discover(projectsRoot_, true);
        if (files.empty()) return std::nullopt;
        // The session must be among the newest that a listing would show; its entry there gives
        // the count, while the events come from the first log of that id the walk met, as a
        // reading of the session by id alone would find it.
        const auto listed = newest(files, lookupLimit);
        const auto entry =
            std::find_if(listed.begin(), listed.end(), [&](std::size_t i) { return files.sessionId(i) == sessionId; });
        if (entry == listed.end()) return std::nullopt;
        std::size_t first = 0;
        // Needs no bound: the listed entry has this id, so the search stops there at the latest.
        // If logs at positions 2 and 7 share the id and 7 is newer, the count comes from 7 and the
        // events from 2.
        while (files.sessionId(first) != sessionId)
            ++first;
        ClaudeEventMapper mapper;
        const auto cancel = cancelSignal();
        const auto count = summarize(files, *entry, mapper, *cancel).eventCount;
        return ListedSessionEvents{readEventsOf(files, first, sessionId, sinceSeq, limit, *cancel), count};
    });
}

// Compares whole path components after normalizing, so "/a/bc" is not taken to lie below "/a/b".
// With root "/h/projects", the file "/h/projects/-home-me-app/x.jsonl" gives "app"; a file outside
// the root gives an empty name.
std::string ClaudeCodeAdapter::workspaceName(const std::filesystem::path& file, const std::filesystem::path& root) {
    const auto normalFile = file.lexically_normal();
    const auto normalRoot = root.lexically_normal();
    auto fileIt = normalFile.begin();
    for (const auto& part : normalRoot) {
        if (part.empty()) continue; // the trailing separator of "dir/"
        if (fileIt == normalFile.end() || *fileIt != part) return {};
        ++fileIt;
    }
    // A bare "/" is skipped because, with an empty root, it is the first component of an absolute
    // file path and names no project.
    for (; fileIt != normalFile.end(); ++fileIt)
        if (!fileIt->empty() && fileIt->native() != "/") return lastDashSeparatedWord(fileIt->native());
    return {};
}

} // namespace veq
