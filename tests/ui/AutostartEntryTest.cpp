/*
 * Checks how a login entry for the program is quoted, recognised, written and removed, with its
 * files in scratch directories so that the user's own autostart folder stays untouched. An entry
 * joins the path of its file with the path of the executable. enable and disable give nullopt on
 * success and a reason otherwise, whereas execValue gives nullopt when a path cannot be written as
 * an entry.
 */
#include "VEQTandrel/ui/AutostartEntry.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

// For /opt/$HOME/x the dollar sign first becomes \$, and doubling the backslash then gives \\$. A
// backslash in the path goes through both steps and ends up as four. A space or a parenthesis
// calls for the quotes alone, and a percent sign is doubled without any.
TEST(AutostartEntry, ExecValuesFollowTheDesktopEntryQuotingRules) {
    const struct {
        std::string program;
        std::optional<std::string> exec;
    } cases[] = {
        {"/usr/bin/veq-tandrel", "/usr/bin/veq-tandrel"},
        {"/opt/My Apps/veq-tandrel", "\"/opt/My Apps/veq-tandrel\""},
        // Inside quotes " ` $ \ take a backslash, and the string rule doubles every backslash again.
        {"/opt/a\"b", R"("/opt/a\\"b")"},
        {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
        {"/opt/a`b", R"("/opt/a\\`b")"},
        {"/opt/a\\b", R"("/opt/a\\\\b")"},
        {"/opt/a'b(1)", "\"/opt/a'b(1)\""},
        // "%" would start a field code.
        {"/opt/100%/veq", "/opt/100%%/veq"},
        {"/opt/数据/veq-tandrel", "/opt/数据/veq-tandrel"},
        // A line break would end the line and let the rest of the path add keys of its own.
        {"/tmp/x\nHidden=true", std::nullopt},
        {"/tmp/x\ty", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(AutostartEntry::execValue(c.program), c.exec);
    }
}

TEST(AutostartEntry, EnabledExactlyWhenASessionWouldRunTheEntry) {
    veqtest::ScratchDir dir;
    const auto file = dir / "autostart/veq-tandrel.desktop";
    const AutostartEntry entry(file, "/usr/bin/veq-tandrel");
    const struct {
        const char* content; // nullptr: no file
        bool enabled;
    } cases[] = {
        {nullptr, false},
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/veq-tandrel\n", true},
        {"[Desktop Entry]\nHidden=true\nExec=x\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        // Keys of another group say nothing about the entry.
        {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        // Each case starts without a file. Removing one that does not exist is no error, which
        // matters in the first round, when even the folder is missing.
        std::filesystem::remove(file);
        if (c.content) veqtest::writeFile(file, c.content);
        EXPECT_EQ(entry.isEnabled(), c.enabled);
    }
    // The last case left a file here, which would keep a directory of the same name from being
    // made.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_FALSE(entry.isEnabled()) << "a directory of that name is no entry";
}

TEST(AutostartEntry, EnableWritesAPrivateEntryThatRunsTheExecutableAndDisableRemovesIt) {
    veqtest::ScratchDir dir;
    const AutostartEntry entry(dir / "config/autostart/veq-tandrel.desktop", "/opt/My Apps/veq-tandrel");
    // Nothing has made config/autostart yet, so enable has to create the folders as well.
    ASSERT_EQ(entry.enable(), std::nullopt);
    EXPECT_TRUE(entry.isEnabled());
    const auto content = veqtest::readFile(entry.file());
    EXPECT_EQ(content, "[Desktop Entry]\nType=Application\nName=Morvane\nExec=\"/opt/My Apps/veq-tandrel\"\n"
                       "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Read and write for the owner, nothing for group and others.
    EXPECT_EQ(veqtest::filePermissions(entry.file()), 0600u);
    ASSERT_EQ(entry.disable(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(entry.file()));
    EXPECT_EQ(entry.disable(), std::nullopt) << "removing what is not there is no failure";
}

TEST(AutostartEntry, FailuresSayWhy) {
    veqtest::ScratchDir dir;
    // A plain file in place of the folder makes enable fail even for root, whom missing
    // permissions would not stop.
    veqtest::writeFile(dir / "config/autostart", "a file where the folder belongs");
    const AutostartEntry blocked(dir / "config/autostart/veq-tandrel.desktop", "/usr/bin/veq-tandrel");
    const auto why = blocked.enable();
    ASSERT_TRUE(why);
    EXPECT_NE(why->find((dir / "config/autostart").string()), std::string::npos) << *why;

    // With an empty file path there is nowhere to write: enable gives a reason and the entry
    // counts as disabled.
    const AutostartEntry noHome({}, "/usr/bin/veq-tandrel");
    EXPECT_TRUE(noHome.enable());
    EXPECT_FALSE(noHome.isEnabled());
    // The line break makes the executable path unusable, and this must be noticed before anything
    // is written, so no file may be left behind.
    const AutostartEntry badPath(dir / "autostart/veq-tandrel.desktop", "/tmp/x\ny");
    EXPECT_TRUE(badPath.enable());
    EXPECT_FALSE(std::filesystem::exists(dir / "autostart/veq-tandrel.desktop"));
}

TEST(AutostartEntry, TheCurrentUsersEntryLiesInTheConfigFolderAndRunsThisProgram) {
    veqtest::ScratchDir dir;
    {
        // Its block ends before the second half, so the old value is back before the variable is
        // set again.
        veqtest::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
        const auto entry = AutostartEntry::forCurrentUser();
        EXPECT_EQ(entry.file(), dir / "config/autostart/veq-tandrel.desktop");
        const auto content = entry.desktopEntry();
        ASSERT_TRUE(content);
        // The link leads to the running test program. Its path is looked for as it stands, which
        // holds while it has nothing to quote or escape.
        EXPECT_NE(content->find("Exec=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n"),
                  std::string::npos)
            << *content;
    }
    // A relative XDG_CONFIG_HOME is not a place to write to.
    veqtest::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    // HOME is set as well because the fallback folder, .config, is looked for under it.
    veqtest::ScopedEnv home("HOME", (dir / "home").c_str());
    EXPECT_EQ(AutostartEntry::forCurrentUser().file(), dir / "home/.config/autostart/veq-tandrel.desktop");
}

} // namespace

} // namespace veq
