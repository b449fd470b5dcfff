/*
 * Pins the exact text a TestReport writes and what finish() returns. The table-driven test gives
 * each case its own report and stream, runs the body, calls finish(), then compares whatever lies
 * between a fixed head and tail. The other test reads the stream before finish() is called,
 * because lines have to show up while a run is still going.
 */
#include "VEQTandrel/selftest/TestReport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

namespace veq {

namespace {

TEST(TestReport, PrintsEachPartOfTheReportExactly) {
    struct Case {
        const char* name;
        const char* title;
        std::function<void(TestReport&)> body;
        std::optional<std::string> expectedBody; // absent: only the totals are looked at
        // What finish() returns: true as long as no check failed, even when nothing was counted.
        bool result;
        const char* summary;
    };
    const Case cases[] = {
        {"a passed check shows no detail", "T", [](TestReport& r) { r.check("名称", true, "不显示"); }, "  ✅ 名称\n",
         true, "通过 1 项，失败 0 项"},
        {"a failed check shows its detail after one space", "T",
         [](TestReport& r) { r.check("名称", false, "实际 3"); }, "  ❌ 名称 实际 3\n", false, "通过 0 项，失败 1 项"},
        {"a failed check without detail ends in a space", "T", [](TestReport& r) { r.check("名称", false); },
         "  ❌ 名称 \n", false, "通过 0 项，失败 1 项"},
        {"a skip is a passed check named by its reason", "T", [](TestReport& r) { r.skip("标题验证需 zstd"); },
         "  ✅ （跳过）标题验证需 zstd\n", true, "通过 1 项，失败 0 项"},
        {"sections are numbered from 1 after an empty line", "T",
         [](TestReport& r) {
             r.section("甲");
             r.check("a", true);
             r.section("乙");
         },
         "\n[1] 甲\n  ✅ a\n\n[2] 乙\n", true, "通过 1 项，失败 0 项"},
        {"an uncounted line", "T", [](TestReport& r) { r.line("  ❌ 服务端启动失败: X"); }, "  ❌ 服务端启动失败: X\n",
         true, "通过 0 项，失败 0 项"},
        {"counts add up over many checks", "T",
         [](TestReport& r) {
             // i = 0, 4 and 8 fail, which gives 3 failures and 9 passes out of 12.
             for (int i = 0; i < 12; ++i)
                 r.check("c", i % 4 != 0);
         },
         std::nullopt, false, "通过 9 项，失败 3 项"},
        {"the underline stays 18 signs under a long title", "VEQ/1 端到端握手测试（真实 WebSocket，端口 16871）",
         [](TestReport&) {}, "", true, "通过 0 项，失败 0 项"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        TestReport report(c.title, out);
        c.body(report);
        // Has to run before the stream is read, since finish() writes the closing underline and
        // the totals.
        EXPECT_EQ(report.finish(), c.result);
        const auto text = out.str();
        const std::string head = std::string(c.title) + "\n==================\n";
        const std::string tail = "\n==================\n" + std::string(c.summary) + "\n";
        // These two stop the test on failure: without both ends in place the subtraction below
        // could wrap around or cut at the wrong spot.
        ASSERT_TRUE(text.starts_with(head)) << text;
        ASSERT_TRUE(text.ends_with(tail)) << text;
        if (c.expectedBody) {
            EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()), *c.expectedBody);
        }
    }
}

TEST(TestReport, LinesReachTheStreamAsTheyAreWritten) {
    std::ostringstream out;
    TestReport report("T", out);
    report.check("first", true);
    EXPECT_TRUE(out.str().ends_with("  ✅ first\n")) << "nothing waits for the summary";
    EXPECT_EQ(report.passed(), 1);
    EXPECT_EQ(report.failed(), 0);
}

} // namespace

} // namespace veq
