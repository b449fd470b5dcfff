#include "support/LauncherProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veq {

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first test flag in the launcher's order runs, whatever the order on the command line, before
// anything of the application exists; its verdict is the exit status.
TEST(LauncherTestFlags, TheFirstTestFlagRunsAndItsVerdictEndsTheProcess) {
    struct Case {
        std::vector<std::string> args;
        bool emptyHarnessArchive; // a ~/.krh/sessions without sessions makes the harness test fail
        int status;
        const char* title;
        const char* summary;
    };
    const Case cases[] = {
        {{"--e2e-ws", "--selftest"}, false, 0, "VEQ/1 协议栈自测", "通过 25 项，失败 0 项"},
        {{"--headless", "--verbose", "--selftest", "--e2e-ws"}, false, 0, "VEQ/1 协议栈自测", "通过 25 项，失败 0 项"},
        {{"--print-pair", "--test-krh", "--e2e-pair"},
         false,
         0,
         "VEQ/1 配对流程端到端测试（契约 §4.2）",
         "通过 21 项，失败 0 项"},
        {{"--test-krh"}, true, 1, "KRBotAdapter 测试（按官方文档格式生成合成存档）", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        veqtest::ScratchDir root;
        const auto environment = veqtest::scratchEnvironment(root.path());
        if (c.emptyHarnessArchive) std::filesystem::create_directories(root / "home/.krh/sessions");
        veqtest::LauncherProcess launcher(c.args, environment);
        EXPECT_EQ(launcher.waitForExit(), c.status);
        ASSERT_TRUE(launcher.waitForOutputEnd());
        const auto lines = linesOf(launcher.stdoutText());
        ASSERT_GE(lines.size(), 3u) << launcher.stdoutText();
        EXPECT_EQ(lines.front(), c.title);
        if (c.summary) EXPECT_EQ(lines.back(), c.summary);
        EXPECT_EQ(lines.back().find("失败 0 项") == std::string::npos, c.status == 1) << lines.back();
        EXPECT_FALSE(std::filesystem::exists(root / "data/identity.json")) << "no application was made";
    }
}

} // namespace

} // namespace veq
