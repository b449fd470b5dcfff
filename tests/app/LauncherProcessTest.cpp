/*
 * Runs the launcher as a separate process and judges it from outside: exit status, standard
 * output, standard error, open ports and files left behind. The fixture gives each test a scratch
 * directory and two ports, which reach the process through its environment. Tests that expect an
 * exit wait for it, then for the end of the output, and compare text after that. The headless and
 * pairing tests wait for particular lines instead, because the process keeps running while they
 * work with it.
 */
#include "support/LauncherProcess.h"

#include "VEQTandrel/app/LauncherText.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/pairing/PairingCode.h"

#include "AppTestSupport.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace veq {

namespace {

using namespace std::chrono_literals;
using veqtest::LauncherProcess;

// A trailing newline adds no extra entry, so "a\nb\n" gives two lines, while blank lines in
// between stay as empty strings. The banner test counts on this for its blank lines at index 0 and
// 4.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LauncherProcessTest : public ::testing::Test {
protected:
    // Runs after the member initializers, so it adds to an environment that is already filled. A
    // test can still replace a variable before it constructs its LauncherProcess.
    LauncherProcessTest() {
        tcpPort = veqtest::freeLoopbackPort();
        wsPort = veqtest::freeLoopbackPort();
        environment["VEQ_TANDREL_PORT"] = std::to_string(tcpPort);
        environment["VEQ_TANDREL_WS_PORT"] = std::to_string(wsPort);
    }

    // Has to be declared ahead of environment, whose initializer calls root.path().
    veqtest::ScratchDir root;
    veqtest::Environment environment = veqtest::scratchEnvironment(root.path());
    std::uint16_t tcpPort = 0;
    std::uint16_t wsPort = 0;
};

TEST_F(LauncherProcessTest, HelpWinsOverEverythingAndExitsZero) {
    LauncherProcess launcher({"--print-pair", "--help", "--selftest"}, environment);
    ASSERT_EQ(launcher.waitForExit(), 0);
    ASSERT_TRUE(launcher.waitForOutputEnd());
    // Compared in full: one newline follows the help text, and neither --print-pair nor --selftest
    // adds output.
    EXPECT_EQ(launcher.stdoutText(), LauncherText::helpText() + "\n");
    EXPECT_EQ(launcher.stderrText(), "");
    EXPECT_FALSE(std::filesystem::exists(root / "data/identity.json")) << "help creates no service";
}

// The first test flag in the launcher's order runs, whatever the order on the command line, before
// anything of the application exists; its verdict is the exit status.
TEST_F(LauncherProcessTest, TheFirstTestFlagRunsAndItsVerdictEndsTheProcess) {
    // The first two rows give --selftest and --e2e-ws in opposite orders and expect the same
    // title, so --selftest takes precedence. The third shows --e2e-pair going ahead of both
    // --print-pair and --test-krh.
    const struct {
        std::vector<std::string> args;
        bool emptyHarnessArchive; // a ~/.krh/sessions without sessions makes the harness test fail
        int status;
        const char* title;
        // Null where the last line is not compared word for word; the check for zero failures
        // still applies to it.
        const char* summary;
    } cases[] = {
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
        // The directory stays until the test ends, so a row added after this one would see the
        // empty archive too.
        if (c.emptyHarnessArchive) std::filesystem::create_directories(root / "home/.krh/sessions");
        LauncherProcess launcher(c.args, environment);
        EXPECT_EQ(launcher.waitForExit(), c.status);
        ASSERT_TRUE(launcher.waitForOutputEnd());
        const auto lines = linesOf(launcher.stdoutText());
        // Protects front() and back(), which are undefined on an empty vector, and asks for at
        // least one line between title and summary.
        ASSERT_GE(lines.size(), 3u) << launcher.stdoutText();
        EXPECT_EQ(lines.front(), c.title);
        if (c.summary) {
            EXPECT_EQ(lines.back(), c.summary);
        }
        // Ties the printed verdict to the exit status in both directions. In the last row the text
        // is missing, so find() gives npos, and both sides are true with status 1.
        EXPECT_EQ(lines.back().find("失败 0 项") == std::string::npos, c.status == 1) << lines.back();
        EXPECT_FALSE(std::filesystem::exists(root / "data/identity.json")) << "no application was made";
        EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    }
}

TEST_F(LauncherProcessTest, TheWindowModeWithoutADisplaySuggestsHeadlessAndEndsWithStatusOne) {
    // The scratch environment names no display; Qt would abort if it were asked to open one.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--verbose", "extra"}}) {
        // Tells the rows apart: 0 for no arguments, 2 for --verbose with a stray word. The stray
        // word is not refused and still leads to the window mode.
        SCOPED_TRACE(args.size());
        LauncherProcess launcher(args, environment);
        EXPECT_EQ(launcher.waitForExit(), 1);
        ASSERT_TRUE(launcher.waitForOutputEnd());
        EXPECT_EQ(launcher.stdoutText(), "");
        const auto lines = linesOf(launcher.stderrText());
        ASSERT_EQ(lines.size(), 1u) << launcher.stderrText();
        EXPECT_NE(lines[0].find("--headless"), std::string::npos) << lines[0];
        EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
        EXPECT_FALSE(std::filesystem::exists(root / "data/identity.json")) << "no service without a window";
    }
}

TEST_F(LauncherProcessTest, AStartFailureIsLoggedAndEndsWithStatusOne) {
    // Keeps its port taken until the test ends, so --print-pair and --headless both run into it.
    veqtest::PortOccupier busy;
    const struct {
        const char* mode;
        std::string port;
        std::string logged;
    } cases[] = {
        {"--print-pair", std::to_string(busy.port()),
         "启动失败: IO_FAILED: LISTEN_FAILED port=" + std::to_string(busy.port())},
        {"--headless", std::to_string(busy.port()),
         "启动失败: IO_FAILED: LISTEN_FAILED port=" + std::to_string(busy.port())},
        {"--headless", "0", "启动失败: BAD_PARAMS: VEQ_TANDREL_PORT 应为 1 到 65535 的端口号，而不是 \"0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Replaces the fixture's port. The map carries over from row to row, so each row has to
        // set its own value.
        environment["VEQ_TANDREL_PORT"] = c.port;
        LauncherProcess launcher({c.mode}, environment);
        EXPECT_EQ(launcher.waitForExit(), 1);
        ASSERT_TRUE(launcher.waitForOutputEnd());
        EXPECT_EQ(launcher.stdoutText(), "");
        // The "] " in front and the newline behind pin the message to the whole rest of a log
        // line, whatever prefix the log writes before the bracket.
        EXPECT_NE(launcher.stderrText().find("] " + c.logged + "\n"), std::string::npos) << launcher.stderrText();
    }
}

TEST_F(LauncherProcessTest, HeadlessServesWithNothingOnStandardOutputUntilInterrupted) {
    LauncherProcess launcher({"--headless", "--verbose", "extra"}, environment);
    // Connecting or sending the signal before this line appears would race with the start.
    ASSERT_TRUE(launcher.waitForStderr("headless 模式运行中，按 Ctrl+C 退出\n")) << launcher.stderrText();
    EXPECT_TRUE(veqtest::acceptsConnections(tcpPort));
    EXPECT_TRUE(veqtest::acceptsConnections(wsPort));
    launcher.signal(SIGINT);
    // Follows the shell convention of 128 plus the signal number; SIGINT is 2, so 130 is expected.
    EXPECT_EQ(launcher.waitForExit(), 128 + SIGINT) << "no handler: the signal's default action";
    ASSERT_TRUE(launcher.waitForOutputEnd());
    EXPECT_EQ(launcher.stdoutText(), "");
}

TEST_F(LauncherProcessTest, PrintPairPrintsTheBannerThenPairsAPhoneConfirmedOnTheTerminal) {
    // Placed in the scratch home before the launch, so that the paired phone has exactly one
    // session to list at the end.
    veqtest::writeFile(
        root / "home/.claude/projects/-home-me-demo/session_b.jsonl",
        veqtest::readFile(std::filesystem::path(VEQ_TEST_DATA_DIR) / "claude-code-logs/session_b.jsonl"));
    LauncherProcess launcher({"--print-pair"}, environment, /*terminal=*/true);
    // The process goes on running, so the test waits for a number of lines rather than for the end
    // of the output. The text is kept and compared again at the end.
    const auto banner = launcher.waitForStdoutLines(7);
    const auto lines = linesOf(banner);
    ASSERT_EQ(lines.size(), 7u) << banner << launcher.stderrText();
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "=== 配对串（5 分钟有效，一次性）===");
    EXPECT_EQ(lines[3], "===================================");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "手机端扫描上面这串生成的二维码，或在配对页粘贴该串。");
    EXPECT_EQ(lines[6], "按 Ctrl+C 退出。");
    // The pair string stands alone between the two rules of the banner, at index 2.
    const auto code = PairingCode::parse(lines[2]);
    ASSERT_TRUE(code) << lines[2];
    EXPECT_FALSE(code->isExpired());
    EXPECT_TRUE(launcher.waitForStderr("生成配对串（5 分钟有效）\n"));

    veqtest::TestPhone phone("PHONE-LAUNCH");
    phone.timeout = 30s;
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    // The reply comes after the question is answered, so the test must read the question and type
    // "y" before it reads the result; waiting for the result here would block.
    ASSERT_TRUE(phone.channel().send(veqtest::pairRequestLine(phone, *code, "终端测试机")));
    const auto question = launcher.readTerminalUntil("[y/N]: ");
    ASSERT_NE(question.find("[y/N]: "), std::string::npos) << question << launcher.stderrText();
    EXPECT_NE(question.find("终端测试机"), std::string::npos) << question;
    launcher.typeOnTerminal("y\n");
    const auto result = phone.readHandshake();
    ASSERT_TRUE(result) << launcher.stderrText();
    EXPECT_EQ(VEQJson::serialize(*result),
              R"({"step":"pair_result","ok":true,"data":{"ok":true,"device_id":"PHONE-LAUNCH"}})");

    // Continues on the connection that carried the pairing, with the signing key taken from the
    // printed string.
    ASSERT_TRUE(phone.handshake(code->signingPublicKey));
    const auto listed = phone.call(2, "session.list", {{"adapter_id", "claude-code"}});
    ASSERT_TRUE(listed);
    const auto& sessions = listed->at("data").as_object().at("sessions").as_array();
    ASSERT_EQ(sessions.size(), 1u) << VEQJson::serialize(*listed);
    EXPECT_EQ(VEQJson::stringMember(sessions.at(0).as_object(), "session_id"), "session_b");

    EXPECT_TRUE(launcher.waitForStderr("✅ 配对完成：终端测试机"));
    EXPECT_EQ(launcher.stdoutText(), banner) << "nothing but the banner on standard output";
}

} // namespace

} // namespace veq
