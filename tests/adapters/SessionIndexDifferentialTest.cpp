// Adapters that keep what they learnt of the logs across calls must answer every call exactly as
// adapters that read everything afresh: a generated tree goes through many rounds of random changes
// of the kinds agents, editors and users make, and after each round every answer is compared, asked
// by one caller or by several at once. Callers that read while an agent appends see the log as it
// stood at some moment: whole records, in order, never a line half written.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/ClaudeLogIndex.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"

#include "ClaudeFixture.h"
#include "EventDicts.h"
#include "KRBotFixture.h"
#include "support/ManualClock.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace veq {

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kRounds = 250;

std::string describe(const std::optional<ListedSessionEvents>& read) {
    if (!read) return "absent";
    return std::to_string(read->eventCount) + " " + boost::json::serialize(veqtest::eventDicts(read->events));
}

std::string describe(const std::vector<SessionSummary>& list) {
    boost::json::array out;
    for (const auto& summary : list)
        out.push_back(summary.toDict());
    return boost::json::serialize(out);
}

std::string describe(const std::optional<std::vector<SessionSummary>>& list) {
    return list ? describe(*list) : "absent";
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

// One question for an adapter: how an adapter that has been kept asks it, and how the answer of
// one made afresh, reading everything, is taken (through the base class's plain composition of
// calls where the adapter has its own shortcut).
struct Query {
    std::string what;
    std::function<std::string(AgentAdapter&)> kept;
    std::function<std::string(AgentAdapter&)> fresh;
};

// Every kind of question: listings, and readings of the logs changed last, a few others and one
// that does not exist.
std::vector<Query> queries(const Corpus& corpus, const std::vector<std::string>& changed, std::mt19937& rng) {
    std::vector<Query> out;
    for (const std::int64_t limit : {2, 50}) {
        const auto list = [limit](AgentAdapter& a) { return describe(a.listSessions(limit)); };
        out.push_back({"list " + std::to_string(limit), list, list});
        out.push_back({"list online " + std::to_string(limit),
                       [limit](AgentAdapter& a) { return describe(a.listOnlineSessions(limit)); },
                       [limit](AgentAdapter& a) { return describe(a.AgentAdapter::listOnlineSessions(limit)); }});
    }
    std::vector<std::string> ids{"no-such-session"};
    for (const auto& id : changed)
        ids.push_back(id);
    for (int i = 0; i < 2 && !corpus.logs().empty(); ++i)
        ids.push_back(corpus.logs()[rng() % corpus.logs().size()].id);
    for (const auto& id : ids) {
        const auto count = static_cast<std::int64_t>(std::max<std::uint64_t>(1, rng() % 50));
        for (const auto& range : {std::pair<std::int64_t, std::int64_t>{0, 1000},
                                  {static_cast<std::int64_t>(rng() % count), 1 + static_cast<std::int64_t>(rng() % 6)},
                                  {count, 2}}) {
            // Named copies, not a structured binding: clang before 16 cannot capture one in a lambda.
            const std::int64_t since = range.first;
            const std::int64_t limit = range.second;
            const auto what = id + " since " + std::to_string(since) + " limit " + std::to_string(limit);
            const auto read = [=](AgentAdapter& a) {
                return boost::json::serialize(veqtest::eventDicts(a.readEvents(id, since, limit)));
            };
            out.push_back({"read " + what, read, read});
            out.push_back(
                {"read listed " + what,
                 [=](AgentAdapter& a) { return describe(a.readListedSession(id, since, limit, 200)); },
                 [=](AgentAdapter& a) { return describe(a.AgentAdapter::readListedSession(id, since, limit, 200)); }});
        }
    }
    return out;
}

// Compares every kind of answer of an adapter that has been kept with one made afresh.
void expectSameAnswers(AgentAdapter& kept, AgentAdapter& fresh, const std::vector<Query>& asked) {
    for (const auto& query : asked)
        EXPECT_EQ(query.kept(kept), query.fresh(fresh)) << query.what;
}

// The same, with the questions asked of the kept adapter by several callers at once, each in an
// order of its own.
void expectSameAnswersAtOnce(AgentAdapter& kept, AgentAdapter& fresh, const std::vector<Query>& asked, unsigned seed) {
    constexpr int kCallers = 4;
    std::vector<std::string> expected;
    for (const auto& query : asked)
        expected.push_back(query.fresh(fresh));
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            std::vector<std::size_t> order(asked.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(seed + static_cast<unsigned>(caller)));
            start.arrive_and_wait();
            for (const auto i : order)
                EXPECT_EQ(asked[i].kept(kept), expected[i]) << asked[i].what;
        });
    }
    for (auto& caller : callers)
        caller.join();
}

// Runs `rounds` rounds of random changes; after each, `compare` checks a kept adapter of each kind
// (and one with a small index, so that entries also come and go) against fresh ones.
template <class Compare> void throughRandomChanges(unsigned seed, int rounds, Compare compare) {
    Corpus corpus(seed);
    ClaudeCodeAdapter claude(corpus.claudeRoot(), veqtest::fixedClock(kNow));
    KRBotAdapter harness(corpus.harnessRoot(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
    ClaudeCodeAdapter claudeSmallIndex(corpus.claudeRoot(), veqtest::fixedClock(kNow),
                                       std::make_shared<ClaudeLogIndex>(3, ClaudeLogIndex::kMaxBytes));
    std::vector<std::string> history;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        std::vector<std::string> changed;
        for (int i = 0, n = 1 + static_cast<int>(corpus.rng()() % 2); i < n; ++i) {
            auto [what, id] = corpus.change();
            history.push_back(std::move(what));
            changed.push_back(std::move(id));
        }
        SCOPED_TRACE("round " + std::to_string(round) + " after " + history.back());
        ClaudeCodeAdapter freshClaude(corpus.claudeRoot(), veqtest::fixedClock(kNow));
        KRBotAdapter freshHarness(corpus.harnessRoot(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
        compare(claude, freshClaude, queries(corpus, changed, corpus.rng()));
        compare(claudeSmallIndex, freshClaude, queries(corpus, changed, corpus.rng()));
        compare(harness, freshHarness, queries(corpus, changed, corpus.rng()));
    }
    if (::testing::Test::HasFailure()) {
        std::string recent;
        for (std::size_t i = history.size() > 6 ? history.size() - 6 : 0; i < history.size(); ++i)
            recent += history[i] + "; ";
        ADD_FAILURE() << "last changes: " << recent;
    }
}

TEST(SessionIndexDifferential, KeptAdaptersAnswerLikeFreshOnesThroughRandomChanges) {
    throughRandomChanges(20261218, kRounds, expectSameAnswers);
}

TEST(SessionIndexDifferential, KeptAdaptersAskedByCallersAtOnceAnswerLikeFreshOnes) {
    unsigned round = 0;
    throughRandomChanges(20260220, kRounds / 2,
                         [&](AgentAdapter& kept, AgentAdapter& fresh, const std::vector<Query>& asked) {
                             expectSameAnswersAtOnce(kept, fresh, asked, ++round);
                         });
}

// The logs an agent writes while callers read them: records of every kind, characters of several
// bytes, a line that is no record and a blank line.
std::string claudeLogBeingWritten() {
    std::string log;
    for (int i = 1; i <= 120; ++i) {
        log += std::string(R"({"type":")") + (i % 3 ? "assistant" : "user") + R"(","message":{"content":"第 )" +
               std::to_string(i) + R"( 条 é🚀"},"timestamp":"2025-06-14T10:00:00Z"})" + "\n";
        if (i % 40 == 0) log += "not a record 你\n\n";
    }
    return log;
}

std::string harnessLogBeingWritten() {
    std::string log = krbottest::headerLine("live", "/Users/x/proj") + "\n";
    for (int seq = 1; seq <= 120; ++seq) {
        log += krbottest::recordLine(seq % 2 ? "user/message" : "assistant/message", seq,
                                     {{"content", "第 " + std::to_string(seq) + " 步 é🚀"}}) +
               "\n";
        if (seq % 40 == 0) log += "not a record 你\n\n";
    }
    return log;
}

// What callers saw of one session while it was written.
struct Seen {
    std::vector<boost::json::array> whole;                                        // every event
    std::vector<std::tuple<std::int64_t, std::int64_t, boost::json::array>> from; // since, limit, events
    std::vector<std::int64_t> counts;                                             // listed counts, in order
};

// The events of the finished log from the one after `since` (the harness: from `since` on).
boost::json::array after(const boost::json::array& events, std::int64_t since, bool inclusive) {
    boost::json::array out;
    for (const auto& event : events) {
        const auto seq = event.as_object().at("seq").as_int64();
        if (seq > since || (inclusive && seq == since)) out.push_back(event);
    }
    return out;
}

bool startsWith(const boost::json::array& events, const boost::json::array& prefix) {
    return prefix.size() <= events.size() && std::equal(prefix.begin(), prefix.end(), events.begin());
}

TEST(SessionIndexDifferential, CallersReadingWhileAnAgentAppendsSeeWholeRecordsInOrder) {
    claudetest::ClaudeTree tree;
    krbottest::Archive archive;
    const auto claudeLog = tree.add("p/live.jsonl", "");
    const auto harnessLog = archive.add("--p--", "live", "session.jsonl", "");
    ClaudeCodeAdapter claude(tree.root(), veqtest::fixedClock(kNow));
    KRBotAdapter harness(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
    struct Source {
        AgentAdapter& adapter;
        std::filesystem::path log;
        std::string content;
        bool inclusive; // the harness reads from since_seq on
    };
    Source sources[] = {{claude, claudeLog, claudeLogBeingWritten(), false},
                        {harness, harnessLog, harnessLogBeingWritten(), true}};

    constexpr int kCallers = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int callerRounds = 0;
    bool written = false;
    std::thread writer([&] {
        std::mt19937 rng(7);
        std::size_t at[2] = {0, 0};
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < 2; ++i) {
                const auto piece = std::min<std::size_t>(1 + rng() % 64, sources[i].content.size() - at[i]);
                std::ofstream(sources[i].log, std::ios::binary | std::ios::app)
                    .write(sources[i].content.data() + at[i], static_cast<std::streamsize>(piece));
                at[i] += piece;
                more = more || at[i] < sources[i].content.size();
            }
            // Goes on once the callers have read at least once since: they read this stage or a later one.
            std::unique_lock lock(mutex);
            const int seen = callerRounds;
            changed.wait(lock, [&] { return callerRounds > seen; });
        }
        std::lock_guard lock(mutex);
        written = true;
        changed.notify_all();
    });
    std::vector<std::array<Seen, 2>> seen(kCallers);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            std::mt19937 rng(static_cast<unsigned>(caller));
            for (bool last = false; !last;) {
                {
                    std::lock_guard lock(mutex);
                    last = written;
                }
                for (std::size_t i = 0; i < 2; ++i) {
                    auto& adapter = sources[i].adapter;
                    auto& mine = seen[static_cast<std::size_t>(caller)][i];
                    mine.whole.push_back(veqtest::eventDicts(adapter.readEvents("live", 0, 10000)));
                    const auto since = static_cast<std::int64_t>(rng() % 130);
                    const auto limit = 1 + static_cast<std::int64_t>(rng() % 5);
                    mine.from.emplace_back(since, limit, veqtest::eventDicts(adapter.readEvents("live", since, limit)));
                    const auto listed = adapter.readListedSession("live", since, limit, 10);
                    if (listed) {
                        mine.from.emplace_back(since, limit, veqtest::eventDicts(listed->events));
                        mine.counts.push_back(listed->eventCount);
                    }
                    const auto list = adapter.listSessions(5);
                    mine.counts.push_back(list.empty() ? -1 : list[0].eventCount);
                }
                std::lock_guard lock(mutex);
                ++callerRounds;
                changed.notify_all();
            }
        });
    }
    writer.join();
    for (auto& caller : callers)
        caller.join();

    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "Claude Code" : "harness");
        ClaudeCodeAdapter freshClaude(tree.root(), veqtest::fixedClock(kNow));
        KRBotAdapter freshHarness(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
        AgentAdapter& fresh = i == 0 ? static_cast<AgentAdapter&>(freshClaude) : freshHarness;
        const auto finished = veqtest::eventDicts(fresh.readEvents("live", 0, 10000));
        const auto finishedCount = fresh.listSessions(5).at(0).eventCount;
        ASSERT_EQ(finished.size(), 120u + (i == 0 ? 3u : 0u));
        for (const auto& caller : seen) {
            const auto& mine = caller[i];
            ASSERT_FALSE(mine.whole.empty());
            for (std::size_t k = 0; k < mine.whole.size(); ++k) {
                EXPECT_TRUE(startsWith(finished, mine.whole[k])) << boost::json::serialize(mine.whole[k]);
                if (k > 0) {
                    EXPECT_GE(mine.whole[k].size(), mine.whole[k - 1].size());
                }
            }
            EXPECT_EQ(mine.whole.back(), finished);
            for (const auto& [since, limit, events] : mine.from) {
                EXPECT_LE(events.size(), static_cast<std::size_t>(limit));
                EXPECT_TRUE(startsWith(after(finished, since, sources[i].inclusive), events))
                    << "since " << since << ": " << boost::json::serialize(events);
            }
            for (std::size_t k = 0; k < mine.counts.size(); ++k) {
                EXPECT_LE(mine.counts[k], finishedCount);
                if (k > 0) {
                    EXPECT_GE(mine.counts[k], mine.counts[k - 1]);
                }
            }
            EXPECT_EQ(mine.counts.back(), finishedCount);
        }
    }
}

} // namespace

} // namespace veq
