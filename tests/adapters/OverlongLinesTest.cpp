// Files in the user's home that hold lines far longer than any real record: a line is never held
// past the cap, a longer one reads as a line that is no record, and the other sessions are listed.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/adapters/LogLineStream.h"
#include "VEQTandrel/core/VEQJson.h"

#include "ClaudeFixture.h"
#include "KRBotFixture.h"
#include "support/ManualClock.h"
#include "support/ProcessMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace veq {

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::size_t kCap = LogLineStream::kMaxLineBytes;
// The size of the damaged file: a gigabyte of NUL bytes, one line.
constexpr off_t kSparseBytes = 1'000'000'000;

// AddressSanitizer keeps freed memory aside (256 MiB by default) before it reuses it.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kFreedButHeldMiB = 256;
#else
constexpr double kFreedButHeldMiB = 0;
#endif

// A file of `size` NUL bytes that takes no room on disk, its last byte a line feed when asked for.
void writeSparse(const std::filesystem::path& path, off_t size, bool lineFeed = false) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    if (lineFeed) {
        ASSERT_EQ(::pwrite(fd, "\n", 1, size - 1), 1);
    }
    ::close(fd);
}

std::string userRecord(std::size_t textBytes) {
    return R"({"type":"user","content":")" + std::string(textBytes, 'a') + "\"}";
}

std::string text(const boost::json::object& payload, std::string_view key) {
    return std::string(VEQJson::stringMember(payload, key).value_or("<absent>"));
}

TEST(OverlongLines, ClaudeCodeReadsALineOverTheCapAsNoRecord) {
    const auto overhead = userRecord(0).size();
    claudetest::ClaudeTree tree;
    // The first line would be the title if it were held; the one at the cap exactly still is a record.
    tree.add("p/long-lines.jsonl",
             userRecord(kCap + 1 - overhead) + "\n" + userRecord(kCap - overhead) + "\n" + claudetest::userLines(1));
    auto adapter = tree.adapter();
    const auto list = adapter.listSessions(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].eventCount, 3);
    EXPECT_EQ(list[0].title, std::string(40, 'a'));
    const auto events = adapter.readEvents("long-lines", 0, 10);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "error");
    EXPECT_EQ(text(events[0].payload, "reason"), "PARSE_FAILED");
    EXPECT_EQ(text(events[0].payload, "raw"), userRecord(2000).substr(0, 2000));
    EXPECT_EQ(events[1].type, "message");
    EXPECT_EQ(text(events[1].payload, "content").size(), kCap - overhead);
    EXPECT_EQ(text(events[2].payload, "content"), "line 1");
    EXPECT_EQ(claudetest::seqs(events), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(OverlongLines, TheHarnessSkipsARecordOverTheCapAndCountsIt) {
    krbottest::Archive archive;
    const std::string padding(kCap, ' ');
    archive.add("--Users-x-proj--", "s1", "session.jsonl",
                krbottest::logText({krbottest::headerLine("s1", "/Users/x/other") + padding,
                                    krbottest::recordLine("session/title", 1, {{"title", "太长"}}) + padding,
                                    krbottest::recordLine("user/message", 2, {{"content", "短消息"}})}),
                1000);
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
    const auto list = adapter.listSessions(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].eventCount, 2);
    EXPECT_EQ(list[0].title, "短消息");
    EXPECT_EQ(list[0].workspace, "proj"); // the header's cwd is not read from an overlong line
    const auto events = adapter.readEvents("s1", 0, 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, 2);
}

// A line too long to be a record that has no line feed yet may still be being written: it is no
// line until its line feed comes, and then a line that is no record.
TEST(OverlongLines, AnOverlongLineWithoutItsLineFeedIsAWriteInProgress) {
    claudetest::ClaudeTree tree;
    const auto log = tree.add("p/writing.jsonl", claudetest::userLines(1));
    std::filesystem::resize_file(log, std::filesystem::file_size(log) + kCap + 10); // NUL bytes
    auto adapter = tree.adapter();
    EXPECT_EQ(adapter.listSessions(1).at(0).eventCount, 1);
    EXPECT_EQ(adapter.readEvents("writing", 0, 10).size(), 1u);
    std::ofstream(log, std::ios::binary | std::ios::app) << "\n";
    EXPECT_EQ(adapter.listSessions(1).at(0).eventCount, 2);
    const auto events = adapter.readEvents("writing", 1, 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, 2);
    EXPECT_EQ(events[0].type, "error");
}

// A gigabyte in one line once took half a minute and two gigabytes of memory, and under a
// memory limit emptied the whole listing.
class SparseFile : public ::testing::Test {
protected:
    SparseFile() {
        claude.add("p/before.jsonl", claudetest::userLines(2), 3000);
        writeSparse(claude.root() / "p" / "zeros.jsonl", kSparseBytes, true);
        claudetest::ClaudeTree::setModificationTime(claude.root() / "p" / "zeros.jsonl", 2000);
        claude.add("p/after.jsonl", claudetest::userLines(2), 1000);
        archive.add("--p--", "before", "session.jsonl",
                    krbottest::logText({krbottest::headerLine("before"), krbottest::recordLine("turn/end", 1, {})}),
                    3000);
        writeSparse(archive.session("--p--", "zeros") / "session.jsonl", kSparseBytes);
        krbottest::setMtime(archive.session("--p--", "zeros") / "session.jsonl", 2000);
    }

    // Both listings in full, with what they say of the damaged file.
    bool listsEverySession() {
        const auto claudeList = claude.adapter().listSessions(10);
        KRBotAdapter krh(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
        const auto krhList = krh.listSessions(10);
        return claudeList.size() == 3 && claudeList[1].sessionId == "zeros" && claudeList[1].eventCount == 1 &&
               claudeList[1].title == "zeros" && claudeList[0].eventCount == 2 && claudeList[2].eventCount == 2 &&
               krhList.size() == 2 && krhList[1].sessionId == "zeros" && krhList[1].eventCount == 0 &&
               krhList[0].eventCount == 1;
    }

    claudetest::ClaudeTree claude;
    krbottest::Archive archive;
};

TEST_F(SparseFile, IsListedAndReadWithBoundedMemory) {
    bool listed = false;
    std::vector<SessionEvent> events;
    const double rise = veqtest::peakRiseMiB([&] {
        listed = listsEverySession();
        events = claude.adapter().readEvents("zeros", 0, 10);
    });
    EXPECT_TRUE(listed);
    EXPECT_LT(rise, 200.0 + kFreedButHeldMiB);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "error");
    EXPECT_EQ(text(events[0].payload, "raw"), std::string(2000, '\0'));
}

TEST_F(SparseFile, IsListedUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit can leave";
#else
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto headroom =
            static_cast<rlim_t>(veqtest::processStatusKiB("VmSize:") * 1024 + (std::int64_t{256} << 20));
        const rlimit limit{headroom, headroom};
        ::setrlimit(RLIMIT_AS, &limit);
        ::_exit(listsEverySession() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

} // namespace

} // namespace veq
