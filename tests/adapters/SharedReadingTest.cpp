// Adapters called from several threads at once: calls that need the same log read it once between
// them, and a cancellation ends running calls at their next step without leaving anything half
// learnt behind.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/ClaudeLogIndex.h"
#include "VEQTandrel/adapters/ClaudeLogReader.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/adapters/LogLineReader.h"
#include "VEQTandrel/adapters/ReadTurns.h"

#include "ClaudeFixture.h"
#include "KRBotFixture.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

namespace veq {

namespace {

using krbottest::headerLine;
using krbottest::logText;
using krbottest::recordLine;

constexpr int kThreads = 6;

// Runs `call` on kThreads threads released together, and gives what each returned.
template <class Call> auto atOnce(Call call) {
    std::vector<decltype(call())> answers(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (auto& answer : answers)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            answer = call();
        });
    for (auto& thread : threads)
        thread.join();
    return answers;
}

// A harness log of many records, a few megabytes once decompressed.
std::string longHarnessLog(std::string_view id) {
    std::vector<std::string> lines{headerLine(id, "/w/proj")};
    for (int seq = 1; seq <= 40000; ++seq)
        lines.push_back(recordLine(seq % 2 ? "user/message" : "assistant/message", seq,
                                   {{"content", "第 " + std::to_string(seq) + " 条消息，写得长一些好让解码花点时间"}}));
    return logText(lines);
}

TEST(ReadTurns, OneCallerHoldsAKeyAtATime) {
    ReadTurns turns;
    auto first = turns.tryTake("log");
    ASSERT_TRUE(first);
    EXPECT_FALSE(turns.tryTake("log"));
    EXPECT_TRUE(turns.tryTake("other log"));
    // The second caller's take returns once the first turn is handed back.
    std::thread second([&] { const auto turn = turns.take("log"); });
    first.reset();
    second.join();
    EXPECT_TRUE(turns.tryTake("log"));
}

TEST(SharedReading, ClaudeCodeListingsAtOnceReadANewLogOnce) {
    claudetest::ClaudeTree tree;
    const auto log = tree.add("p/big.jsonl", claudetest::userLines(60000));
    const auto index = std::make_shared<ClaudeLogIndex>();
    ClaudeCodeAdapter adapter(tree.root(), veqtest::fixedClock(claudetest::kFixedNow), index);
    const auto answers = atOnce([&] { return adapter.listSessions(5); });
    for (const auto& answer : answers) {
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].eventCount, 60000);
    }
    EXPECT_EQ(index->bytesRead(), std::filesystem::file_size(log));
}

TEST(SharedReading, HarnessListingsAtOnceDecodeANewLogOnce) {
    krbottest::Archive archive;
    archive.add("--p--", "big", "session.jsonl.zstd", krbottest::zstdFrame(longHarnessLog("big")), 1000);
    const auto decompressor = krbottest::libzstdTier();
    KRBotAdapter adapter(archive.root(), decompressor);
    const auto answers = atOnce([&] { return adapter.listSessions(5); });
    for (const auto& answer : answers) {
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].eventCount, 40000);
    }
    EXPECT_EQ(decompressor->decodings(), 1u);
}

// A runtime run that would never end is killed as soon as the adapter's signal fires, and the log
// is not kept as failed: the next listing runs it again.
TEST(SharedReading, ACancellationKillsARuntimeRunAndKeepsNothing) {
    if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
    krbottest::Runtimes runtimes;
    krbottest::Archive archive;
    archive.add("--p--", "s", "session.jsonl.zstd", krbottest::zstdFrame(logText({headerLine("s")})), 1000);
    KRBotAdapter adapter(archive.root(), krbottest::stuckTier(runtimes, std::chrono::minutes(30)));
    for (int listing = 1; listing <= 2; ++listing) {
        SCOPED_TRACE("listing " + std::to_string(listing));
        const auto signal = std::make_shared<platform::CancelSignal>();
        adapter.setCancelSignal(signal);
        std::vector<SessionSummary> list;
        std::thread lister([&] { list = adapter.listSessions(5); });
        std::string running;
        std::getline(std::ifstream(runtimes.stuckRunning()), running);
        signal->fire();
        lister.join();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].eventCount, 0);
        EXPECT_EQ(runtimes.starts(), static_cast<std::size_t>(listing));
    }
}

// Calls that begin once the signal has fired read nothing and keep nothing; with the signal taken
// away the same adapter reads as usual.
TEST(SharedReading, CallsAfterTheSignalFiredReadNothingAndKeepNothing) {
    claudetest::ClaudeTree tree;
    tree.add("p/claude.jsonl", claudetest::userLines(3));
    const auto index = std::make_shared<ClaudeLogIndex>();
    ClaudeCodeAdapter claude(tree.root(), veqtest::fixedClock(claudetest::kFixedNow), index);
    krbottest::Archive archive;
    archive.add("--p--", "bomb", "session.jsonl.zstd", krbottest::zstdBomb(std::uint64_t{256} << 20), 1000);
    archive.add("--p--", "plain", "session.jsonl", logText({headerLine("plain"), recordLine("turn/end", 1, {})}), 900);
    const auto decompressor = krbottest::libzstdTier();
    KRBotAdapter harness(archive.root(), decompressor);

    const auto fired = std::make_shared<platform::CancelSignal>();
    fired->fire();
    claude.setCancelSignal(fired);
    harness.setCancelSignal(fired);
    EXPECT_EQ(claude.listSessions(5).at(0).eventCount, 0);
    EXPECT_TRUE(claude.readEvents("claude", 0, 10).empty());
    EXPECT_EQ(index->bytesRead(), 0u);
    EXPECT_EQ(index->size(), 0u);
    const auto cut = harness.listSessions(5);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].eventCount, 0);
    EXPECT_TRUE(harness.readEvents("plain", 0, 10).empty());
    EXPECT_EQ(decompressor->decodings(), 0u);

    claude.setCancelSignal(nullptr);
    harness.setCancelSignal(nullptr);
    EXPECT_EQ(claude.listSessions(5).at(0).eventCount, 3);
    EXPECT_EQ(harness.listSessions(5).at(1).eventCount, 1);
    EXPECT_EQ(harness.readEvents("plain", 0, 10).size(), 1u);
    EXPECT_EQ(decompressor->decodings(), 1u);
}

// Readings in progress stop at their next piece once the signal fires.
TEST(SharedReading, AReadingInProgressStopsAtItsNextPiece) {
    claudetest::ClaudeTree tree;
    // Several read chunks of lines.
    const auto log = tree.add("p/long.jsonl", claudetest::userLines(100000));
    ASSERT_GT(std::filesystem::file_size(log), 3 * ClaudeLogReader::kChunkBytes);
    const auto file = platform::RegularFile::open(log);
    ASSERT_TRUE(file);
    platform::CancelSignal signal;
    std::int64_t seen = 0;
    const auto scan = ClaudeLogReader::scan(
        *file, 0, 0, file->sizeAtOpen(),
        [&](std::int64_t, const LogLine&) {
            if (++seen == 1) signal.fire();
            return true;
        },
        {}, &signal);
    EXPECT_EQ(scan.outcome, ClaudeLogReader::Scan::Outcome::abandoned);
    EXPECT_LT(seen, 100000);

    platform::CancelSignal stop;
    int pieces = 0;
    const bool read = LogLineReader::readLines(
        [&](const LogLineReader::ChunkSink& sink) {
            for (int i = 0; i < 100; ++i) {
                ++pieces;
                if (i == 1) stop.fire();
                if (!sink("{\"type\":\"turn/end\"}\n")) return true;
            }
            return true;
        },
        [](const LogLine&) { return LogLineReader::Visit::more; }, LogLineReader::OpenEnd::invalid, {}, &stop);
    EXPECT_FALSE(read);
    EXPECT_EQ(pieces, 2);
}

} // namespace

} // namespace veq
