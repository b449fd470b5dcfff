/*
 * Pins how the command line chooses a launch mode and what the help text looks like. planLaunch()
 * takes the whole argument list and settles on one mode however many flags are given, falling back
 * to the window when it knows none of them. The help text is checked by line position, so adding
 * or moving a line there means updating the indexes here.
 */
#include "VEQTandrel/app/LaunchPlan.h"

#include "VEQTandrel/app/LauncherText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veq {

namespace {

TEST(LaunchPlan, FlagsAndTheirPrecedence) {
    // Rank decides, not position: --help wins from in front of --selftest and -h from behind
    // --headless, where it also drops the verbose flag. Matching is exact, so --HELP, --help=1 and
    // two flags inside one argument count as unknown.
    const struct {
        std::vector<std::string> args;
        LaunchPlan plan;
    } cases[] = {
        {{"veq-tandrel"}, {LaunchMode::window, false}},
        {{"veq-tandrel", "--help", "--selftest"}, {LaunchMode::help, false}},
        {{"veq-tandrel", "-h"}, {LaunchMode::help, false}},
        {{"veq-tandrel", "--headless", "--verbose", "-h"}, {LaunchMode::help, false}},
        {{"veq-tandrel", "--verbose", "--headless"}, {LaunchMode::headless, true}},
        {{"veq-tandrel", "--headless", "--print-pair"}, {LaunchMode::printPair, false}},
        {{"veq-tandrel", "--headless", "extra", "words"}, {LaunchMode::headless, false}},
        {{"veq-tandrel", "--HELP"}, {LaunchMode::window, false}},
        {{"veq-tandrel", "--help=1"}, {LaunchMode::window, false}},
        {{"veq-tandrel", "--test-krh", "--e2e-ws", "--e2e"}, {LaunchMode::e2e, false}},
        {{"veq-tandrel", "--print-pair", "--selftest"}, {LaunchMode::selftest, false}},
        {{"veq-tandrel", "--e2e-pair", "--test-krh"}, {LaunchMode::e2ePair, false}},
        {{"--print-pair"}, {LaunchMode::printPair, false}}, // the program path counts as an argument
        {{"veq-tandrel", "--print-pair --headless"}, {LaunchMode::window, false}},
    };
    for (const auto& c : cases) {
        std::ostringstream name;
        for (const auto& arg : c.args)
            name << arg << ' ';
        SCOPED_TRACE(name.str());
        EXPECT_EQ(planLaunch(c.args), c.plan);
    }
}

TEST(LauncherText, HelpTextHasFourteenLinesWithAlignedCommands) {
    const auto text = LauncherText::helpText();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "Morvane · 电脑端 Tandrel (VEQ/1 阶段1)");
    EXPECT_EQ(lines[2], "用法:");
    EXPECT_EQ(lines[5], "  veq-tandrel --print-pair   打印配对串后退出（真机调试）");
    EXPECT_EQ(lines[9], "  veq-tandrel --e2e-pair     运行配对流程端到端测试（含\"点允许\"链路）");
    EXPECT_EQ(lines[13], "VEQ/1 协议契约: docs/VEQ1-阶段1协议契约-两端必读.md");
    for (std::size_t i = 3; i <= 11; ++i)
        EXPECT_EQ(lines[i].substr(0, 14), "  veq-tandrel ") << lines[i];
    // getline gives 14 lines with or without a final line feed, so the count above cannot catch
    // one.
    EXPECT_NE(text.back(), '\n');
}

} // namespace

} // namespace veq
