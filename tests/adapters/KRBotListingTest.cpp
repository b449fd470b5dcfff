/*
 * Checks the session list of KRBotAdapter: order, titles, event counts, workspaces, and above all
 * when a log is decoded again. Tests build an Archive with fixed modification times, list it
 * through an adapter, then change files or the runtime and list again with the same adapter,
 * because the cache under test lives across its calls. Two counters make the caching visible:
 * decodings() on the shared decompressor and starts() on the runtime scripts. Tests that need
 * external programs skip themselves when node or zstd is not installed.
 */
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/adapters/KRBotArchive.h"

#include "KRBotFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace veq {

namespace {

using krbottest::Archive;
using krbottest::headerLine;
using krbottest::logText;
using krbottest::recordLine;

// The default seq may repeat within a log. That does no harm here, because the expected counts go
// by lines and not by sequence numbers.
std::string userMessage(std::string_view content, std::int64_t seq = 1) {
    return recordLine("user/message", seq, {{"content", content}});
}

// The pointer leads into the given list and is valid only while that list lives unchanged. It is
// null when the id is missing, so callers assert it before use.
const SessionSummary* byId(const std::vector<SessionSummary>& list, std::string_view id) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.sessionId == id; });
    return found == list.end() ? nullptr : &*found;
}

// The archive the built-in self-test writes: a plain v3 log, a compressed v2 log beside a v0 decoy,
// and a header-only log in the project without a working directory.
class SelfTestArchive : public ::testing::Test {
protected:
    // The times are set by hand to make the order certain: beta at 1765000200, gamma at
    // 1765000100, alpha at 1765000010. That differs from the order in which they are written.
    void SetUp() override {
        archive_.add("--Users-test-projA--", "sess-alpha", "session.v3.jsonl",
                     logText({headerLine("sess-alpha", "/Users/test/kestrune-harness/default-workspace/MorvaneApp"),
                              userMessage("帮我重构登录模块，先看现有实现", 0),
                              recordLine("assistant/message", 1, {{"content", "好的，我先读一下相关文件。"}}),
                              recordLine("tool/call", 2, {{"name", "read"}, {"content", "Sources/Auth/Login.swift"}}),
                              recordLine("tool/result", 3, {{"content", "读取成功，共 240 行"}}),
                              recordLine("todo/write", 4, {{"content", "1. 拆分校验逻辑 2. 补测试"}}),
                              recordLine("turn/end", 5, {})}),
                     1765000010);
        archive_.add(
            "--Users-test-projA--", "sess-beta", "session.v2.jsonl.zstd",
            krbottest::zstdFrame(logText(
                {headerLine("sess-beta"), recordLine("session/title", 0, {{"title", "修复导出 CSV 乱码"}}),
                 userMessage("导出中文乱码了"), recordLine("assistant/message", 2, {{"content", "是 BOM 问题"}})})),
            1765000200);
        // This decoy is 100 seconds newer than the v2 log beside it. If the newest file won, beta
        // would be listed with time 1765000300 and no events, so the expected 1765000200 proves
        // that the version decides.
        archive_.add(
            "--Users-test-projA--", "sess-beta", "session.jsonl",
            "{\"type\":\"session/header\",\"version\":0,\"id\":\"sess-beta\",\"createdAt\":1,\"isSeeded\":false,"
            "\"delegationDepth\":0}\n",
            1765000300);
        archive_.add("_no-cwd_", "sess-gamma", "session.v3.jsonl", logText({headerLine("sess-gamma")}), 1765000100);
    }

    Archive archive_;
};

TEST_F(SelfTestArchive, ListsNewestFirstWithTitlesCountsAndWorkspaces) {
    KRBotAdapter adapter(archive_.root(), krbottest::libzstdTier());
    const auto list = adapter.listSessions(10);
    // The header is not counted, which gives beta 3 events and gamma 0. Gamma has no title or user
    // message and shows the first eight characters of its id. Alpha's workspace comes from the
    // working directory in its header; the other two have none and take the last part of the
    // project directory's name, "projA" and "cwd_".
    const std::vector<SessionSummary> expected = {
        {"sess-beta", "krh", "修复导出 CSV 乱码", 1765000200, 3, "projA"},
        {"sess-gamma", "krh", "sess-gam", 1765000100, 0, "cwd_"},
        {"sess-alpha", "krh", "帮我重构登录模块，先看现有实现", 1765000010, 6, "MorvaneApp"},
    };
    EXPECT_EQ(list, expected);
    // Limits of 0 and below act as 1, as they do in readEvents.
    EXPECT_EQ(adapter.listSessions(0), std::vector<SessionSummary>{expected[0]});
    EXPECT_EQ(adapter.listSessions(-5), std::vector<SessionSummary>{expected[0]});
    EXPECT_EQ(adapter.listSessions(2).size(), 2u);
}

// Looks at beta alone, since it is the one session whose chosen log is compressed and so depends
// on the runtime.
TEST_F(SelfTestArchive, ThroughTheRuntimeTierTheListIsTheSame) {
    if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
    krbottest::Runtimes runtimes;
    KRBotAdapter adapter(archive_.root(), krbottest::runtimeTier(runtimes));
    const auto list = adapter.listSessions(10);
    const auto* beta = byId(list, "sess-beta");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->title, "修复导出 CSV 乱码");
    EXPECT_EQ(beta->eventCount, 3);
}

// Every case gets an archive and an adapter of its own, so no summary is shared between them. The
// title comes from a title record first, then from the first user message that is not blank, then
// from the id.
TEST(KRBotListing, TitlesAndCountsOfPlainLogs) {
    // Forty characters of three bytes each, 120 bytes in all, so a cut that counted bytes would
    // give a different title.
    const std::string forty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    // Several code points that count as one character, 4+3+4+3+4 = 18 bytes. After 39 x's it takes
    // the 40th place and must stay whole, while the y behind it is dropped.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        const char* name;
        std::string id;
        std::string log;
        std::string title;
        std::int64_t count;
    };
    // In "s6" the title key is present but empty, so the value beside it is ignored and the next
    // title record is used. In "sessionten" the count is 3, because the text line and the array
    // count as lines even though they are no records. In "s14" the blank lines in front do not
    // take the header's place: the header is still the line left out, and the count is 1.
    const Case cases[] = {
        {"title record wins over earlier user messages", "s1",
         logText(
             {headerLine("s1"), userMessage("先问"), recordLine("session/title", 3, {{"title", "修复导出 CSV 乱码"}})}),
         "修复导出 CSV 乱码", 2},
        {"first user message, trimmed", "s2",
         logText({headerLine("s2"), userMessage("  \n帮我重构登录模块，先看现有实现\n ")}),
         "帮我重构登录模块，先看现有实现", 1},
        {"long user message cut to 40 characters without a mark", "s3",
         logText({headerLine("s3"), userMessage(forty + "超出部分")}), forty, 1},
        {"cut never splits a character", "s4",
         logText({headerLine("s4"), userMessage(std::string(39, 'x') + family + "y")}), std::string(39, 'x') + family,
         1},
        {"title text is not trimmed", "s5",
         logText({headerLine("s5"), recordLine("session/title", 1, {{"title", " 标题 "}})}), " 标题 ", 1},
        {"empty title with a value gives no title; the search goes on", "s6",
         logText({headerLine("s6"), recordLine("session/title", 1, {{"title", ""}, {"value", "值"}}),
                  recordLine("session/title", 2, {{"value", "后来的值"}})}),
         "后来的值", 2},
        {"user text from blocks", "s7",
         logText({headerLine("s7"),
                  recordLine("user/message", 1,
                             {{"content", boost::json::array{{{"text", "块一"}}, {{"content", "块二"}}}}})}),
         "块一\n块二", 1},
        {"user text from a string data", "s8",
         logText({headerLine("s8"), R"({"type":"user/message","data":"直接文本"})"}), "直接文本", 1},
        {"blank user messages are passed over", "s9",
         logText({headerLine("s9"), userMessage(" \n "), userMessage("第二条")}), "第二条", 2},
        {"invalid JSON lines count", "sessionten",
         logText({headerLine("sessionten"), "not json", "[]", userMessage("x")}), "x", 3},
        {"the header is never a title", "s11",
         logText({R"({"type":"session/title","data":{"title":"header"}})", recordLine("turn/end", 1, {})}), "s11", 1},
        {"no title: first 8 characters of the id", "sess-gamma-long", logText({headerLine("g")}), "sess-gam", 0},
        {"empty log", "s13", "", "s13", 0},
        {"blank lines do not count", "s14", "\n\n" + headerLine("x") + "\n\n\n" + userMessage("y") + "\r\n\n", "y", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Archive archive;
        archive.add("--p--", c.id, "session.jsonl", c.log);
        KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
        const auto list = adapter.listSessions(5);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].title, c.title);
        EXPECT_EQ(list[0].eventCount, c.count);
    }
}

// Sorting by time has to be stable. The content of these logs is no JSON at all, which does not
// matter, as listing them needs just the file and its time.
TEST(KRBotListing, EqualTimesKeepDiscoveryOrder) {
    Archive archive;
    for (const char* id : {"a", "b", "c", "d", "e"})
        archive.add("--p--", id, "session.jsonl", "h\n", 500);
    archive.add("--p--", "newest", "session.jsonl", "h\n", 900);
    std::vector<std::string> discovered;
    // The expected order is taken from the walk itself, because the order of directory entries
    // depends on the file system and cannot be written down here.
    for (const auto& c : KRBotArchive::discover(archive.root()))
        if (c.id != "newest") discovered.push_back(c.id);
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
    const auto list = adapter.listSessions(10);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].sessionId, "newest");
    std::vector<std::string> listed;
    for (std::size_t i = 1; i < list.size(); ++i)
        listed.push_back(list[i].sessionId);
    EXPECT_EQ(listed, discovered);
}

// The decompressor is kept outside the adapter so that its counter can be read. Only the
// compressed log moves it; the plain one proves its rereading by its title.
TEST(KRBotListing, ALogIsReadAgainOnlyWhenItsFileChanges) {
    Archive archive;
    const auto log =
        archive.add("--p--", "s", "session.jsonl", logText({headerLine("s"), userMessage("原来的")}), 1000);
    const auto zipped = archive.add("--p--", "z", "session.jsonl.zstd",
                                    krbottest::zstdFrame(logText({headerLine("z"), userMessage("压缩的")})), 900);
    const auto decompressor = krbottest::libzstdTier();
    KRBotAdapter adapter(archive.root(), decompressor);
    // Both listings ask for 2 sessions, so both logs are summarised in the first one and the
    // second has nothing left to decode.
    ASSERT_EQ(adapter.listSessions(2)[0].title, "原来的");
    EXPECT_EQ(adapter.listSessions(2)[1].title, "压缩的");
    EXPECT_EQ(decompressor->decodings(), 1u); // the second listing came from the cache

    // Different content of the same size under the same modification time: the change time tells.
    veqtest::writeFile(log, logText({headerLine("s"), userMessage("后来的")}));
    // Puts back the old modification time after the rewrite. Both titles of the plain log have
    // three characters of equal length, so size and modification time match the cached entry and a
    // cache keyed on those two alone would return the old title.
    krbottest::setMtime(log, 1000);
    veqtest::writeFile(zipped, krbottest::zstdFrame(logText({headerLine("z"), userMessage("重写的")})));
    krbottest::setMtime(zipped, 900);
    const auto list = adapter.listSessions(2);
    EXPECT_EQ(list[0].title, "后来的");
    EXPECT_EQ(list[1].title, "重写的");
    // One decoding more than before: the rewritten compressed log, once.
    EXPECT_EQ(decompressor->decodings(), 2u);
}

// A log that cannot be summarised costs one decoding, not one per listing, until its file changes:
// bad zstd, content past the size limit, content that is no text, a runtime run that never ends.
TEST(KRBotListing, ABadLogIsDecodedOnceAcrossListings) {
    const auto frame = krbottest::zstdFrame(logText({headerLine("z"), userMessage("好的")}));
    struct Case {
        const char* name;
        std::string content;
    };
    // The cases fail at different stages: the first three while decoding, the bomb at the size
    // limit, and the last one after a successful decoding, when its text is checked. The result
    // has to be remembered for all of them.
    const Case cases[] = {
        {"truncated frame", frame.substr(0, frame.size() - 4)},
        {"garbage after the frame", frame + "garbage!"},
        {"not zstd at all", "plain text\n"},
        {"a bomb past the size limit", krbottest::zstdBomb(LogLineReader::kMaxLogBytes + 1)},
        {"content that is no text", krbottest::zstdFrame(logText({headerLine("z"), "\xFF"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Archive archive;
        archive.add("--p--", "good", "session.jsonl.zstd", frame, 2000);
        const auto bad = archive.add("--p--", "bad", "session.jsonl.zstd", c.content, 1000);
        const auto decompressor = krbottest::libzstdTier();
        KRBotAdapter adapter(archive.root(), decompressor);
        // The good log is newer, so it stays in front. The bad one is still listed, with no
        // events, and does not disturb its neighbour.
        for (int listing = 0; listing < 3; ++listing) {
            const auto list = adapter.listSessions(5);
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0].title, "好的");
            EXPECT_EQ(list[1].eventCount, 0);
        }
        // One decoding for each of the two logs, however often the list is asked for.
        EXPECT_EQ(decompressor->decodings(), 2u);
        // Changed, it is tried again.
        krbottest::setMtime(bad, 1001);
        // Moving the time from 1000 to 1001 affects the bad log alone. The good one is still
        // served from the cache, so the counter rises by one and not by two.
        adapter.listSessions(5);
        EXPECT_EQ(decompressor->decodings(), 3u);
    }
}

// A runtime run that never ends fails the whole batch at its time limit; its logs are then run
// one by one, so each is judged by a run of its own, and each failed one is kept as such.
TEST(KRBotListing, ALogWhoseRuntimeRunNeverEndsCostsOnce) {
    if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
    krbottest::Runtimes runtimes;
    // A short limit keeps the test quick, because each run that never ends is waited for until the
    // limit passes.
    const auto decompressor = krbottest::stuckTier(runtimes, std::chrono::milliseconds(300));
    Archive archive;
    for (const auto* id : {"a", "b"})
        archive.add("--p--", id, "session.jsonl.zstd", krbottest::zstdFrame(logText({headerLine(id)})), 1000);
    KRBotAdapter adapter(archive.root(), decompressor);
    // The sessions are listed even while their logs cannot be read. The runs that time out all
    // belong to the first round.
    for (int listing = 0; listing < 3; ++listing)
        EXPECT_EQ(adapter.listSessions(5).size(), 2u);
    // One batch, then each log alone; nothing after.
    EXPECT_EQ(runtimes.starts(), 3u);
    EXPECT_EQ(decompressor->decodings(), 3u);
}

// A runtime that cannot be started says nothing about the logs: they are tried again later.
TEST(KRBotListing, LogsARuntimeCouldNotStartForAreTriedAgain) {
    if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
    krbottest::Runtimes runtimes;
    Archive archive;
    archive.add("--p--", "z", "session.jsonl.zstd", krbottest::zstdFrame(logText({headerLine("z"), userMessage("t")})),
                1000);
    KRBotAdapter adapter(archive.root(), krbottest::runtimeTier(runtimes));
    // The probe has to come first: it finds the runtime while the file is in place, so the listing
    // below fails at the start of a known runtime and not at the search for one.
    ASSERT_EQ(adapter.probe().health, AdapterHealth::online); // detected
    const auto away = runtimes.zstdRuntime().string() + ".away";
    std::filesystem::rename(runtimes.zstdRuntime(), away);
    // The session is listed without a summary. This result must not be cached, or the next listing
    // would repeat it although the log itself is sound.
    EXPECT_EQ(adapter.listSessions(1).at(0).eventCount, 0);
    std::filesystem::rename(away, runtimes.zstdRuntime());
    // The log has not changed since the failed attempt, so the title can only come from a new try.
    EXPECT_EQ(adapter.listSessions(1).at(0).title, "t");
}

TEST(KRBotListing, CompressedLogsBeyondTheLimitAreNotSummarised) {
    if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
    krbottest::Runtimes runtimes;
    Archive archive;
    archive.add("--p--", "new", "session.jsonl", logText({headerLine("new")}), 2000);
    archive.add("--p--", "old", "session.jsonl.zstd",
                krbottest::zstdFrame(logText({headerLine("old"), userMessage("t")})), 1000);
    KRBotAdapter adapter(archive.root(), krbottest::runtimeTier(runtimes));
    // With limit 1 just the newest session is returned, and its log is plain. The compressed one
    // falls outside the limit and must not cause a process to start.
    adapter.listSessions(1);
    EXPECT_EQ(runtimes.starts(), 0u); // not even a detection
    // Raising the limit brings the older log in, and its summary is made at that point.
    EXPECT_EQ(adapter.listSessions(2)[1].title, "t");
    EXPECT_EQ(runtimes.starts(), 2u); // probe and one batch
    adapter.listSessions(2);
    EXPECT_EQ(runtimes.starts(), 2u); // served from the cache
}

// A log that cannot be read in full gives nothing from its readable part. The row falls back to
// the first eight characters of the id, a count of 0 and the workspace from the project
// directory's name.
TEST(KRBotListing, UnreadableLogsAreListedPlainly) {
    const auto frame = krbottest::zstdFrame(logText({headerLine("z", "/proj"), userMessage("压缩的")}));
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        std::string title;
        std::int64_t count;
        std::string workspace;
    };
    // In the first case a user message and a working directory stand before the bad byte, yet
    // neither is used: the workspace is "key" and not "proj". The deeply nested line cannot be
    // parsed but is valid text, so it counts and the log stays usable. Two frames are read as one
    // log, giving one message from each and a count of 2.
    const Case cases[] = {
        {"invalid UTF-8 in the middle", "session.jsonl",
         logText({headerLine("s", "/Users/x/proj"), userMessage("前"), "{\"x\":\"\xC3\x28\"}", userMessage("后")}),
         "session-", 0, "key"},
        {"a line nested 100000 deep is a line, not a record", "session.jsonl",
         logText({headerLine("s", "/proj"), deep, userMessage("深")}), "深", 2, "proj"},
        {"truncated compressed log", "session.jsonl.zstd", frame.substr(0, frame.size() - 4), "session-", 0, "key"},
        {"trailing garbage after the frame", "session.jsonl.zstd", frame + "garbage!", "session-", 0, "key"},
        {"two concatenated frames", "session.jsonl.zstd", frame + krbottest::zstdFrame(userMessage("二") + "\n"),
         "压缩的", 2, "proj"},
        {"empty compressed file", "session.jsonl.zstd", "", "session-", 0, "key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Archive archive;
        archive.add("--Users-x-key--", "session-with-long-id", c.file, c.content, 1000);
        KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
        const auto list = adapter.listSessions(3);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].title, c.title);
        EXPECT_EQ(list[0].eventCount, c.count);
        EXPECT_EQ(list[0].workspace, c.workspace);
    }
}

TEST(KRBotListing, AFailedSummaryHoldsOnlyUntilTheFileChanges) {
    Archive archive;
    const auto good = logText({headerLine("s"), userMessage("好了")});
    auto bad = good;
    // The log ends in a quote, two braces and a line feed, four bytes, so size - 5 is the last
    // byte of the message text. Overwriting it spoils the UTF-8 and leaves the size as it was.
    bad[bad.size() - 5] = '\xFF';
    const auto log = archive.add("--p--", "sess", "session.jsonl", bad, 1000);
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
    // This first listing stores the failure, which the rewritten file below has to displace.
    EXPECT_EQ(adapter.listSessions(1)[0].eventCount, 0);
    veqtest::writeFile(log, good); // same size, same modification time, another change time
    krbottest::setMtime(log, 1000);
    EXPECT_EQ(adapter.listSessions(1)[0].title, "好了");
}

// Opening a FIFO for reading normally waits for a writer, and here none ever comes. Both listing
// and reading events must get past it, or the test would never finish.
TEST(KRBotListing, AFifoNamedLikeALogNeverHangs) {
    Archive archive;
    // The directory is made by hand, because Archive::add would write a regular file.
    std::filesystem::create_directories(archive.session("--p--", "fifo"));
    const auto fifo = archive.session("--p--", "fifo") / "session.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
    const auto list = adapter.listSessions(3);
    // The session still gets a row with no events, since its name matches that of a log.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].eventCount, 0);
    EXPECT_TRUE(adapter.readEvents("fifo", 0, 10).empty());
}

// One adapter is shared by four threads with nothing cached beforehand, so the first listings
// compete to fill the cache while the first thread probes.
TEST(KRBotListing, ProbesAndListingsMayOverlap) {
    Archive archive;
    for (int i = 0; i < 40; ++i) {
        const auto id = "s" + std::to_string(i);
        const auto text = logText({headerLine(id), userMessage("标题" + std::to_string(i))});
        // Plain and compressed logs alternate, so both ways of reading run at the same time. The
        // times rise with i, which puts "s39" first and "s0" last.
        if (i % 2)
            archive.add("--p--", id, "session.jsonl.zstd", krbottest::zstdFrame(text), 1000 + i);
        else
            archive.add("--p--", id, "session.jsonl", text, 1000 + i);
    }
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop variable changes while threads run.
        // The rest is captured by reference and stays alive until the threads are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                if (t == 0) {
                    if (adapter.probe().health != AdapterHealth::online) ++wrong;
                    continue;
                }
                const auto list = adapter.listSessions(40);
                // The size is tested first, so the two indexed lookups are not reached with a
                // shorter list.
                if (list.size() != 40 || list[0].title != "标题39" || list[39].title != "标题0") ++wrong;
            }
        });
    }
    // Joining comes before the check, so that every thread has added its failures, and before the
    // adapter and the archive go out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace

} // namespace veq
