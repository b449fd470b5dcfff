#pragma once

#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"

#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace claudetest {

inline constexpr std::int64_t kFixedNow = 1700000000;

// A Claude Code projects tree in a scratch directory, and an adapter over it with a fixed clock.
class ClaudeTree {
public:
    ClaudeTree() { std::filesystem::create_directories(root()); }

    std::filesystem::path root() const { return scratch_ / "projects"; }
    ClaudeCodeAdapter adapter() const { return ClaudeCodeAdapter(root(), veqtest::fixedClock(kFixedNow)); }

    // Writes a log below the root and gives it the modification time `mtime` (Unix seconds).
    std::filesystem::path add(std::string_view relativePath, std::string_view content,
                              std::int64_t mtime = 1000) const {
        const auto path = root() / std::string(relativePath);
        veqtest::writeFile(path, content);
        setModificationTime(path, mtime);
        return path;
    }

    static void setModificationTime(const std::filesystem::path& path, std::int64_t mtime) {
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

private:
    veqtest::ScratchDir scratch_;
};

// `count` log lines that are user records with the texts "line 1", "line 2", ...
inline std::string userLines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += R"({"type":"user","message":{"content":"line )" + std::to_string(i) + "\"}}\n";
    return text;
}

inline std::vector<std::string> sessionIds(const std::vector<SessionSummary>& summaries) {
    std::vector<std::string> ids;
    for (const auto& summary : summaries)
        ids.push_back(summary.sessionId);
    return ids;
}

inline std::vector<std::int64_t> seqs(const std::vector<SessionEvent>& events) {
    std::vector<std::int64_t> numbers;
    for (const auto& event : events)
        numbers.push_back(event.seq);
    return numbers;
}

} // namespace claudetest

} // namespace veq
