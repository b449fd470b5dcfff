// Adapters that keep what they learnt of the logs across calls must answer every call exactly as
// adapters that read everything afresh: a generated tree goes through many rounds of random changes
// of the kinds agents, editors and users make, and after each round every answer is compared.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/ClaudeLogIndex.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"

#include "ClaudeFixture.h"
#include "EventDicts.h"
#include "KRBotFixture.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace veq {

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kRounds = 250;

std::string describe(const std::optional<ListedSessionEvents>& read) {
    if (!read) return "absent";
    return std::to_string(read->eventCount) + " " + boost::json::serialize(veqtest::eventDicts(read->events));
}

// One log of the generated tree and how to write its records.
struct Log {
    std::filesystem::path path;
    std::string id;
    bool harness = false;
    std::int64_t seq = 0;
    std::string pendingRest; // the rest of a line whose first half was written
};

class Corpus {
public:
    explicit Corpus(unsigned seed) : rng_(seed) {
        for (int i = 0; i < 8; ++i)
            add(i % 2 == 1);
    }

    std::filesystem::path claudeRoot() const { return claude_.root(); }
    std::filesystem::path harnessRoot() const { return archive_.root(); }
    const std::vector<Log>& logs() const { return logs_; }
    std::mt19937& rng() { return rng_; }

    // One random change: what it did, for the failure message, and to which session.
    std::pair<std::string, std::string> change() {
        if (logs_.empty()) add(false);
        auto& log = logs_[rng_() % logs_.size()];
        auto id = log.id;
        auto what = changeOne(log);
        return {std::move(what), std::move(id)};
    }

private:
    std::string changeOne(Log& log) {
        switch (rng_() % 13) {
        case 0:
        case 1:
        case 2: appendBytes(log, lines(log, 1 + rng_() % 4)); return "append lines to " + log.id;
        case 3: {
            if (!log.pendingRest.empty()) {
                appendBytes(log, std::exchange(log.pendingRest, {}));
                return "append the rest of a line to " + log.id;
            }
            const auto line = lines(log, 1);
            const auto cut = 1 + rng_() % (line.size() - 1);
            appendBytes(log, line.substr(0, cut));
            log.pendingRest = line.substr(cut);
            return "append half a line to " + log.id;
        }
        case 4:
            appendBytes(log, rng_() % 2 ? "\xFF\n" : "{\"type\":\"user\",\"content\":\"\xC3\x28\"}\n");
            return "append invalid UTF-8 to " + log.id;
        case 5: {
            const auto size = std::filesystem::file_size(log.path);
            std::filesystem::resize_file(log.path, size == 0 ? 0 : rng_() % size);
            log.pendingRest.clear();
            return "truncate " + log.id;
        }
        case 6: {
            const auto temp = log.path.string() + ".new";
            veqtest::writeFile(temp, initialContent(log));
            std::filesystem::rename(temp, log.path);
            setTime(log.path, newTime(log.path));
            return "replace " + log.id;
        }
        case 7: {
            // The same size, another byte somewhere, and a new time.
            const auto size = std::filesystem::file_size(log.path);
            if (size == 0) return "nothing";
            std::fstream file(log.path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(rng_() % size));
            file.put(static_cast<char>('a' + rng_() % 26));
            file.close();
            setTime(log.path, newTime(log.path));
            return "rewrite in place " + log.id;
        }
        case 8: setTime(log.path, newTime(log.path)); return "touch " + log.id;
        case 9: {
            const auto id = log.id;
            std::filesystem::remove(log.path);
            logs_.erase(logs_.begin() + (&log - logs_.data()));
            return "delete " + id;
        }
        case 11: {
            // Written over in place from the start, often longer than before.
            std::ofstream(log.path, std::ios::binary | std::ios::trunc) << initialContent(log) << lines(log, 20);
            setTime(log.path, newTime(log.path));
            return "write over " + log.id;
        }
        case 10: {
            // Half of a character, then the rest of its line later.
            if (!log.pendingRest.empty()) return changeOne(log);
            const std::string line = log.harness ? R"({"type":"user/message","data":{"content":"你好"}})"
                                                 : R"({"type":"user","content":"你好"})";
            const auto cut = line.find("你") + 1 + rng_() % 4;
            appendBytes(log, line.substr(0, cut));
            log.pendingRest = line.substr(cut) + "\n";
            return "append half a character to " + log.id;
        }
        default: add(rng_() % 2 == 1); return "add " + logs_.back().id;
        }
    }

    void add(bool harness) {
        Log log;
        log.harness = harness;
        log.id = (harness ? "krh-" : "cc-") + std::to_string(next_++);
        log.path = harness ? archive_.session("--Users-x-proj--", log.id) / "session.jsonl"
                           : claude_.root() / ("-home-x-p" + std::to_string(next_ % 3)) / (log.id + ".jsonl");
        veqtest::writeFile(log.path, initialContent(log));
        setTime(log.path, nextTime());
        logs_.push_back(std::move(log));
    }

    std::string initialContent(Log& log) {
        log.seq = 0;
        log.pendingRest.clear();
        std::string content = log.harness ? krbottest::headerLine(log.id, "/Users/x/proj") + "\n" : "";
        return content + lines(log, rng_() % 40);
    }

    std::string text() {
        static const char* const kWords[] = {"fix", "the", "登录", "模块", "🚀", "é", "test", "  ", "\\n", "\\\""};
        std::string out;
        for (int i = 0, n = 1 + static_cast<int>(rng_() % 12); i < n; ++i)
            out += kWords[rng_() % std::size(kWords)];
        return out;
    }

    std::string lines(Log& log, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            const auto pick = rng_() % 10;
            if (pick == 0) {
                out += "not json " + text() + "\n";
            } else if (log.harness) {
                const char* type = pick < 4 ? "user/message" : pick < 7 ? "assistant/message" : "session/title";
                out += krbottest::recordLine(type, ++log.seq, {{"content", text()}, {"title", text()}}) + "\n";
            } else {
                const char* type = pick < 5 ? "user" : "assistant";
                out += std::string(R"({"type":")") + type + R"(","message":{"content":")" + text() +
                       R"("},"timestamp":"2025-06-14T10:00:0)" + std::to_string(rng_() % 10) + "Z\"}\n";
            }
        }
        return out;
    }

    static void appendBytes(const Log& log, std::string_view bytes) {
        std::ofstream(log.path, std::ios::binary | std::ios::app)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static void setTime(const std::filesystem::path& path, std::int64_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    // Times that often tie, so that equal times keep their order too.
    std::int64_t nextTime() { return 1'700'000'000 + static_cast<std::int64_t>(rng_() % 20); }
    // A time other than the log's own: the harness keeps summaries by path, whole-second time and
    // size, so a log rewritten to the same size must show another second, as it would in use.
    std::int64_t newTime(const std::filesystem::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        auto time = nextTime();
        while (time == st.st_mtim.tv_sec)
            time = nextTime();
        return time;
    }

    std::mt19937 rng_;
    claudetest::ClaudeTree claude_;
    krbottest::Archive archive_;
    std::vector<Log> logs_;
    int next_ = 0;
};

// Compares every kind of answer of an adapter that has been kept with one made afresh.
template <class Adapter>
void expectSameAnswers(Adapter& kept, Adapter& fresh, const Corpus& corpus, const std::vector<std::string>& changed,
                       std::mt19937& rng) {
    for (const std::int64_t limit : {2, 50}) {
        EXPECT_EQ(kept.listSessions(limit), fresh.listSessions(limit)) << "limit " << limit;
        EXPECT_EQ(kept.listOnlineSessions(limit), fresh.AgentAdapter::listOnlineSessions(limit)) << "limit " << limit;
    }
    // The logs changed last, a few others, and one that does not exist.
    std::vector<std::string> ids{"no-such-session"};
    for (const auto& id : changed)
        ids.push_back(id);
    for (int i = 0; i < 2 && !corpus.logs().empty(); ++i)
        ids.push_back(corpus.logs()[rng() % corpus.logs().size()].id);
    for (const auto& id : ids) {
        const auto count = static_cast<std::int64_t>(std::max<std::uint64_t>(1, rng() % 50));
        for (const auto& [since, limit] :
             {std::pair<std::int64_t, std::int64_t>{0, 1000},
              {static_cast<std::int64_t>(rng() % count), 1 + static_cast<std::int64_t>(rng() % 6)},
              {count, 2}}) {
            SCOPED_TRACE(id + " since " + std::to_string(since) + " limit " + std::to_string(limit));
            EXPECT_EQ(veqtest::eventDicts(kept.readEvents(id, since, limit)),
                      veqtest::eventDicts(fresh.readEvents(id, since, limit)));
            EXPECT_EQ(describe(kept.readListedSession(id, since, limit, 200)),
                      describe(fresh.AgentAdapter::readListedSession(id, since, limit, 200)));
        }
    }
}

TEST(SessionIndexDifferential, KeptAdaptersAnswerLikeFreshOnesThroughRandomChanges) {
    Corpus corpus(20261218);
    ClaudeCodeAdapter claude(corpus.claudeRoot(), [] { return kNow; });
    KRBotAdapter harness(corpus.harnessRoot(), krbottest::libzstdTier(), [] { return kNow; });
    // A small index as well, so that entries also come and go while the logs change.
    ClaudeCodeAdapter claudeSmallIndex(
        corpus.claudeRoot(), [] { return kNow; }, std::make_shared<ClaudeLogIndex>(3, ClaudeLogIndex::kMaxBytes));
    std::vector<std::string> history;
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
        std::vector<std::string> changed;
        for (int i = 0, n = 1 + static_cast<int>(corpus.rng()() % 2); i < n; ++i) {
            auto [what, id] = corpus.change();
            history.push_back(std::move(what));
            changed.push_back(std::move(id));
        }
        SCOPED_TRACE("round " + std::to_string(round) + " after " + history.back());
        ClaudeCodeAdapter freshClaude(corpus.claudeRoot(), [] { return kNow; });
        KRBotAdapter freshHarness(corpus.harnessRoot(), krbottest::libzstdTier(), [] { return kNow; });
        expectSameAnswers(claude, freshClaude, corpus, changed, corpus.rng());
        expectSameAnswers(claudeSmallIndex, freshClaude, corpus, changed, corpus.rng());
        expectSameAnswers(harness, freshHarness, corpus, changed, corpus.rng());
    }
    if (::testing::Test::HasFailure()) {
        std::string recent;
        for (std::size_t i = history.size() > 6 ? history.size() - 6 : 0; i < history.size(); ++i)
            recent += history[i] + "; ";
        ADD_FAILURE() << "last changes: " << recent;
    }
}

} // namespace

} // namespace veq
