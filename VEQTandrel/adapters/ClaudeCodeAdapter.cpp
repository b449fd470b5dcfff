#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"

#include "VEQTandrel/adapters/ClaudeEventMapper.h"
#include "VEQTandrel/adapters/ClaudeLogReader.h"
#include "VEQTandrel/adapters/ClaudeSessionFiles.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/Graphemes.h"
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
        if (!home) return {};
        given = *home / ".claude" / "projects";
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*given, ec);
    if (ec) absolute = *given;
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

bool isDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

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
    try {
        return work();
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

ClaudeCodeAdapter::ClaudeCodeAdapter(std::optional<std::filesystem::path> projectsRoot, UnixSecondsClock clock)
    : projectsRoot_(resolveRoot(std::move(projectsRoot))), clock_(std::move(clock)) {}

std::string ClaudeCodeAdapter::sourceDescription() const {
    return "官方 CLI + 文档化本地会话记录（~/.claude/projects/**/*.jsonl）";
}

std::int64_t ClaudeCodeAdapter::now() const { return clock_ ? clock_() : UnixTime::nowSeconds(); }

ProbeResult ClaudeCodeAdapter::probe() {
    return withoutThrowing(ProbeResult{}, [&] {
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

std::vector<SessionSummary> ClaudeCodeAdapter::listSessions(std::int64_t limit) {
    return withoutThrowing(std::vector<SessionSummary>{}, [&] {
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
        auto files = ClaudeSessionFiles::discover(projectsRoot_, true);
        // Newest first across the whole tree; equal times keep the order of the walk.
        std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return a.modifiedAt.value_or(kDistantPast) > b.modifiedAt.value_or(kDistantPast);
        });
        if (files.size() > n) files.resize(n);
        std::vector<SessionSummary> summaries;
        summaries.reserve(files.size());
        ClaudeEventMapper mapper;
        for (const auto& file : files)
            summaries.push_back(summarize(file, mapper));
        return summaries;
    });
}

SessionSummary ClaudeCodeAdapter::summarize(const ClaudeSessionFile& file, ClaudeEventMapper& mapper) const {
    std::optional<std::string> title;
    const auto lineCount =
        ClaudeLogReader::scan(file.path, 1, kTitleSearchLines, [&](std::int64_t, const LogLine& line) {
            if (line.overlong) return true;
            const auto text = mapper.userText(line.text);
            // Emptiness is judged before trimming: a text of blanks alone gives an empty title.
            if (!text || text->empty()) return true;
            title = std::string(
                platform::Graphemes::prefix(platform::UnicodeText::trimWhitespaceAndNewlines(*text), kTitleCharacters));
            return false;
        });
    if (!lineCount || !title)
        title = std::string(platform::Graphemes::prefix(file.sessionId, kFallbackTitleCharacters));
    return {file.sessionId,        id(),
            std::move(*title),     file.modifiedAt.value_or(kDistantPast),
            lineCount.value_or(0), workspaceName(file.path, projectsRoot_)};
}

std::vector<SessionEvent> ClaudeCodeAdapter::readEvents(const std::string& sessionId, std::int64_t sinceSeq,
                                                        std::int64_t limit) {
    return withoutThrowing(std::vector<SessionEvent>{}, [&] {
        std::vector<SessionEvent> events;
        // Files are found by comparing ids with what the walk discovers; no path is built from the id.
        const auto file = ClaudeSessionFiles::find(projectsRoot_, sessionId);
        if (!file || sinceSeq == kMaxSeq) return events;
        const std::int64_t n = std::max<std::int64_t>(1, limit);
        const std::int64_t first = std::max<std::int64_t>(1, sinceSeq + 1);
        const std::int64_t last = first > kMaxSeq - (n - 1) ? kMaxSeq : first + (n - 1);
        const auto time = now();
        ClaudeEventMapper mapper;
        const auto lineCount =
            ClaudeLogReader::scan(file->path, first, last, [&](std::int64_t seq, const LogLine& line) {
                events.push_back(line.overlong ? ClaudeEventMapper::unparsableLine(line.text, sessionId, seq, time)
                                               : mapper.parseLine(line.text, sessionId, seq, time));
                return true;
            });
        if (!lineCount) events.clear();
        return events;
    });
}

std::string ClaudeCodeAdapter::workspaceName(const std::filesystem::path& file, const std::filesystem::path& root) {
    const auto normalFile = file.lexically_normal();
    const auto normalRoot = root.lexically_normal();
    auto fileIt = normalFile.begin();
    for (const auto& part : normalRoot) {
        if (part.empty()) continue; // the trailing separator of "dir/"
        if (fileIt == normalFile.end() || *fileIt != part) return {};
        ++fileIt;
    }
    for (; fileIt != normalFile.end(); ++fileIt)
        if (!fileIt->empty() && fileIt->native() != "/") return lastDashSeparatedWord(fileIt->native());
    return {};
}

} // namespace veq
