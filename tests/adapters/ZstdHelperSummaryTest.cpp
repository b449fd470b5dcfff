/*
 * Fixes what the summary of a log contains: the number of lines after the header, a title and the
 * working directory. Plain text goes straight to summarize(), while compressed files go through
 * the two Decompressors of BatchTiers, one chosen by a zstd tool path and one that starts a
 * runtime. A title record supplies the title, and user text fills in when there is none to use.
 * The tiers agree on ordinary logs but not on damaged or odd ones, so their expectations stand
 * side by side. Start counts include the probe that a runtime costs on first use.
 */
#include "VEQTandrel/adapters/ZstdHelper.h"

#include "KRBotFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veq {

namespace {

using krbottest::headerLine;
using krbottest::logText;
using krbottest::recordLine;
using ZstdHelper::Config;
using ZstdHelper::Decompressor;
using namespace std::chrono_literals;

const std::string kTitle = "修复导出 CSV 乱码";

std::string userMessage(std::string_view content) { return recordLine("user/message", 1, {{"content", content}}); }

TEST(ZstdSummarize, SummarisesDecompressedTextByTheCompressedRules) {
    // Forty characters of three UTF-8 bytes each, then two more, so the expected title is the
    // first 40 * 3 = 120 of 126 bytes.
    const std::string longText = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十超出";
    struct Case {
        const char* name;
        std::string text;
        LogSummary expected;
    };
    // The count takes in the lines after the header whether or not they can be used: null, [1,2],
    // 42, "not json" and one message give 5. A line that holds only a carriage return counts too,
    // so the three lines of that case give 2.
    const Case cases[] = {
        {"title record wins over earlier user text",
         logText({headerLine("b"), userMessage("先说的话"), recordLine("session/title", 0, {{"title", kTitle}}),
                  recordLine("assistant/message", 2, {{"content", "好"}})}),
         {3, kTitle, std::nullopt}},
        {"user text trimmed and cut to 40 characters",
         logText({headerLine("b", "/w"), userMessage(" \n\t" + longText + "  \n")}),
         {1, longText.substr(0, 40 * 3), "/w"}},
        {"header only", logText({headerLine("g", "/Users/test/p")}), {0, std::nullopt, "/Users/test/p"}},
        {"empty cwd is none", logText({headerLine("g", "")}), {0, std::nullopt, std::nullopt}},
        {"non-object JSON lines are skipped but counted",
         logText({headerLine("n"), "null", "[1,2]", "42", "not json", userMessage("hi")}),
         {5, "hi", std::nullopt}},
        {"an empty title string is taken and rejected, value is not consulted",
         logText({headerLine("v"), recordLine("session/title", 0, {{"title", ""}, {"value", "值"}}), userMessage("u")}),
         {2, "u", std::nullopt}},
        {"value stands in for a missing title",
         logText({headerLine("v"), recordLine("session/title", 0, {{"value", "值"}})}),
         {1, "值", std::nullopt}},
        {"user text from blocks is not looked into",
         logText({headerLine("a"), recordLine("user/message", 1, {{"content", boost::json::array{{{"text", "块"}}}}})}),
         {1, std::nullopt, std::nullopt}},
        {"carriage returns stay inside lines", "{\"cwd\":\"/c\"}\r\n\r\n" + userMessage("x") + "\r\n", {2, "x", "/c"}},
        {"empty text", "", {0, std::nullopt, std::nullopt}},
        {"no final line feed", headerLine("x") + "\n" + userMessage("last"), {1, "last", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZstdHelper::summarize(c.text), c.expected);
    }
}

// The same compressed logs through both tiers, where the two are meant to differ.
class BatchTiers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
        Config libzstd;
        libzstd.zstdToolPaths = {"/usr/bin/zstd"};
        Config node;
        // A tool would win over a runtime, and VEQ_KRH_NODE would come before runtimePaths, so
        // both are ruled out. runtime_ is then left with the one runtime whose starts runtimes_
        // counts.
        node.zstdToolPaths = {};
        node.runtimeFromEnvironment = false;
        node.runtimePaths = {runtimes_.zstdRuntime()};
        inProcess_ = std::make_unique<Decompressor>(libzstd);
        runtime_ = std::make_unique<Decompressor>(node);
    }

    std::filesystem::path write(std::string_view name, std::string_view content) const {
        const auto path = dir_ / name;
        veqtest::writeFile(path, content);
        return path;
    }

    veqtest::ScratchDir dir_;
    krbottest::Runtimes runtimes_;
    std::unique_ptr<Decompressor> inProcess_;
    std::unique_ptr<Decompressor> runtime_;
};

TEST_F(BatchTiers, SummariseAlikeWhereTheRulesAgreeAndApartWhereTheyDiffer) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // one character, two UTF-16 code units
    // The emoji is character 40, so a cut by characters keeps it. In UTF-16 it takes units 40 and
    // 41, and as a pair is not split, that cut stops after the 39 letters.
    const std::string emojiTitle = std::string(39, 'a') + emoji + "tail";
    const auto good = logText({headerLine("b"), recordLine("session/title", 0, {{"title", kTitle}}),
                               userMessage("导出中文乱码了"), recordLine("assistant/message", 2, {{"content", "好"}})});
    struct Case {
        const char* name;
        std::string file;
        // Absent means that the batch result has no entry for the file, which differs from an
        // entry with count 0 and no title.
        std::optional<LogSummary> libzstd;
        std::optional<LogSummary> node;
    };
    // Given an empty title and a value, the first tier takes the title, rejects it and stops,
    // while the runtime moves on to the value. An invalid byte or a truncated frame costs the
    // first tier the whole file. The runtime still gives an entry, with count 0 when nothing was
    // decoded.
    const Case cases[] = {
        {"ordinary log", krbottest::zstdFrame(good), LogSummary{3, kTitle, std::nullopt},
         LogSummary{3, kTitle, std::nullopt}},
        {"two frames", krbottest::zstdFrame(headerLine("x", "/w") + "\n") + krbottest::zstdFrame(userMessage("hi")),
         LogSummary{1, "hi", "/w"}, LogSummary{1, "hi", "/w"}},
        {"empty title with a value",
         krbottest::zstdFrame(
             logText({headerLine("v"), recordLine("session/title", 0, {{"title", ""}, {"value", "值"}})})),
         LogSummary{1, std::nullopt, std::nullopt}, LogSummary{1, "值", std::nullopt}},
        {"invalid UTF-8 inside",
         krbottest::zstdFrame(logText({headerLine("u"), "{\"bad\":\"\xFF\"}", userMessage("ok")})), std::nullopt,
         LogSummary{2, "ok", std::nullopt}},
        {"truncated", krbottest::zstdFrame(good).substr(0, 20), std::nullopt,
         LogSummary{0, std::nullopt, std::nullopt}},
        {"title cut in characters or in UTF-16 units, never inside a pair",
         krbottest::zstdFrame(logText({headerLine("e"), userMessage(emojiTitle)})),
         LogSummary{1, std::string(39, 'a') + emoji, std::nullopt}, LogSummary{1, std::string(39, 'a'), std::nullopt}},
        {"a lone surrogate from a JSON escape is replaced, not passed on",
         krbottest::zstdFrame(
             logText({R"({"cwd":"/w\udc00"})", R"({"type":"user/message","data":{"content":"x\ud800y"}})"})),
         LogSummary{1, std::nullopt, std::nullopt}, LogSummary{1, "x\xEF\xBF\xBDy", "/w\xEF\xBF\xBD"}},
    };
    std::vector<std::filesystem::path> logs;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        logs.push_back(write("log" + std::to_string(i) + ".zstd", cases[i].file));
    // Good and damaged files share one call, so a file that gets no entry must not cost the others
    // theirs.
    const auto inProcess = inProcess_->summarizeBatch(logs);
    const auto node = runtime_->summarizeBatch(logs);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto key = logs[i].string();
        const auto a = inProcess.find(key);
        const auto b = node.find(key);
        EXPECT_EQ(a == inProcess.end() ? std::nullopt : std::optional(a->second), cases[i].libzstd);
        EXPECT_EQ(b == node.end() ? std::nullopt : std::optional(b->second), cases[i].node);
    }
}

TEST_F(BatchTiers, RuntimeLeavesOutOnlyTheFileItCannotRead) {
    const auto a = write("a.zstd", krbottest::zstdFrame(logText({headerLine("a"), userMessage("A")})));
    const auto b = write("b.zstd", krbottest::zstdFrame(logText({headerLine("b"), userMessage("B")})));
    // A FIFO or a device would hold the whole batch until its time limit, and lose every summary.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.zstd").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_ / "device.zstd");
    // The unreadable paths stand between a and b, so the summary of b shows that the batch went on
    // past them.
    const auto summaries =
        runtime_->summarizeBatch({a, dir_ / "missing.zstd", dir_ / "fifo.zstd", dir_ / "device.zstd", b});
    EXPECT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries.at(a.string()).title, "A");
    EXPECT_EQ(summaries.at(b.string()).title, "B");
    EXPECT_EQ(runtimes_.starts(), 2u); // the probe and one batch
}

TEST_F(BatchTiers, RuntimeGetsAbsolutePathsAndAnswersUnderTheGivenOnes) {
    write("rel.zstd", krbottest::zstdFrame(logText({headerLine("r"), userMessage("相对")})));
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    const auto summaries = runtime_->summarizeBatch({"rel.zstd"});
    // The current directory belongs to the whole process, so it is put back before the assertion,
    // which would leave the test early on failure.
    std::filesystem::current_path(previous);
    ASSERT_EQ(summaries.count("rel.zstd"), 1u);
    EXPECT_EQ(summaries.at("rel.zstd").title, "相对");
}

TEST_F(BatchTiers, ABatchTooLongForOneArgumentIsSplit) {
    std::vector<std::filesystem::path> logs;
    // Each path holds 3 * 241 = 723 bytes of these directories, so 200 of them come to 144,600
    // bytes, above 131,072 even before the scratch directory and the number are added.
    const std::string longName(240, 'n');
    const auto deep = longName + "/" + longName + "/" + longName + "/";
    const auto content = krbottest::zstdFrame(logText({headerLine("x"), userMessage("t")}));
    // About 160 KB of paths: more than one argument may hold (128 KiB), so one batch would not start.
    for (int i = 0; i < 200; ++i)
        logs.push_back(write(deep + std::to_string(i), content));
    const auto summaries = runtime_->summarizeBatch(logs);
    // Equal sizes mean that the answers of both batches were merged into one result.
    EXPECT_EQ(summaries.size(), logs.size());
    EXPECT_EQ(runtimes_.starts(), 3u); // the probe and two batches
}

TEST_F(BatchTiers, EmptyInputDetectsNothingAndStartsNothing) {
    // Detection waits until there is a file to summarise, so an empty list does not even cost the
    // probe.
    EXPECT_TRUE(runtime_->summarizeBatch({}).empty());
    EXPECT_EQ(runtimes_.starts(), 0u);
}

} // namespace

} // namespace veq
