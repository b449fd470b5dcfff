/*
 * Checks how the data directory is chosen, how private files are written and how log lines are
 * formatted and delivered. The path tests change environment variables, the umask or the user id,
 * which belong to the whole process, so the changes are scoped or made in a forked child. The log
 * tests go through either a replaceable sink or the real standard error, and the threaded ones
 * depend on a strict order of starting, draining and joining.
 */
#include "VEQTandrel/core/VEQPaths.h"

#include "VEQTandrel/core/VEQDebug.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

namespace veq {

namespace {

using namespace veqtest;

TEST(VEQPaths, DataDirectoryFollowsTheEnvironmentOnEveryCall) {
    ScratchDir scratch;
    // Three levels that do not exist yet, so looking up the directory must create the whole chain.
    const auto deep = scratch / "a/b/c";
    {
        ScopedEnv env("VEQ_TANDREL_DATA_DIR", deep.c_str());
        EXPECT_EQ(VEQPaths::dataDirectory(), deep);
        EXPECT_TRUE(std::filesystem::is_directory(deep));
        const auto other = scratch / "other";
        // Set while the first value is still in scope: the next call must follow it, which a
        // cached path would not.
        ScopedEnv second("VEQ_TANDREL_DATA_DIR", other.c_str());
        EXPECT_EQ(VEQPaths::file("pairing.json"), other / "pairing.json");
        EXPECT_TRUE(std::filesystem::is_directory(other));
    }
    const auto xdg = scratch / "xdg";
    // An empty variable counts as unset, so the choice moves on to XDG_DATA_HOME and, once that is
    // gone too, to the directory under HOME.
    ScopedEnv empty("VEQ_TANDREL_DATA_DIR", "");
    ScopedEnv xdgEnv("XDG_DATA_HOME", xdg.c_str());
    EXPECT_EQ(VEQPaths::dataDirectory(), xdg / "VEQTandrel");
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(VEQPaths::dataDirectory(), std::filesystem::path(std::getenv("HOME")) / ".local/share/VEQTandrel");
}

// Without HOME and without a password database entry there is no private place for the signing
// key: the service must refuse to start rather than write it wherever it was started from. Runs in
// a child under a user id that has no entry, which needs root.
TEST(VEQPaths, NoHomeAnywhereIsAnErrorNamingTheVariableNotARelativeDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
    ScratchDir scratch;
    // This directory is opened to everyone because the child runs under another user id. If it
    // could not write here, a misplaced key file would go unnoticed.
    const auto startedIn = scratch / "started-here";
    std::filesystem::create_directory(startedIn);
    ::chmod(startedIn.c_str(), 0777);
    // These values travel back as the child's exit status, and zero is the one that passes.
    enum Outcome { refused = 0, located = 1, noThrow = 2, wroteHere = 3, setupFailed = 4 };
    // Giving up root cannot be undone, so the change of user, working directory and environment
    // happens in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto run = [&]() -> Outcome {
            constexpr uid_t kNobodyKnown = 54321; // absent from the password database of test machines
            // The group is changed before the user, since a process that has already left root may
            // no longer switch its group.
            if (::getpwuid(kNobodyKnown) || ::chdir(startedIn.c_str()) != 0 || ::setgid(kNobodyKnown) != 0 ||
                ::setuid(kNobodyKnown) != 0)
                return setupFailed;
            for (const char* name : {"HOME", "XDG_DATA_HOME", "VEQ_TANDREL_DATA_DIR"})
                ::unsetenv(name);
            // The same condition is reported in two ways: locateDataDirectory returns an error
            // that names the variable to set, while file() below throws.
            const auto located = VEQPaths::locateDataDirectory();
            if (located || located.error().code() != "IO_FAILED" ||
                located.error().detail().find("VEQ_TANDREL_DATA_DIR") == std::string::npos)
                return Outcome::located;
            try {
                VEQPaths::file("signing.key");
                return noThrow;
            } catch (const VEQError&) {}
            std::error_code ec;
            // A directory that cannot be read also counts as a failure, because an error code here
            // does not prove that it is empty.
            return std::filesystem::is_empty(".", ec) && !ec ? refused : wroteHere;
        };
        // The child must leave through _exit. Returning or throwing would run the rest of the test
        // program a second time, and the copied ScratchDir would be destroyed here while the
        // parent still uses the directory.
        try {
            ::_exit(run());
        } catch (...) {
            ::_exit(setupFailed);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal is
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), refused);
}

TEST(VEQPaths, HomeComesFromTheVariableElseThePasswordDatabase) {
    ScratchDir scratch;
    ScopedEnv noData("VEQ_TANDREL_DATA_DIR", nullptr);
    // A relative XDG_DATA_HOME is skipped, so the lookups below are decided by HOME or the
    // password entry.
    ScopedEnv noXdg("XDG_DATA_HOME", "relative/ignored");
    {
        ScopedEnv home("HOME", (scratch / "home").c_str());
        EXPECT_EQ(VEQPaths::locateDataDirectory().value(), scratch / "home/.local/share/VEQTandrel");
    }
    ScopedEnv noHome("HOME", nullptr);
    const auto* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(VEQPaths::locateDataDirectory().value(),
              std::filesystem::path(entry->pw_dir) / ".local/share/VEQTandrel");
}

TEST(VEQPaths, WritePrivateReplacesContentWithOwnerOnlyFile) {
    ScratchDir scratch;
    const auto target = scratch / "pairing.json";
    // The old file is readable by others, so replacing the text is not enough; the mode has to
    // change as well.
    writeFile(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(VEQPaths::writePrivate(std::string_view("new content"), target));
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(filePermissions(target), 0600u);
    // Nothing but the target is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST(VEQPaths, WritePrivateNeverExposesContentEvenUnderAWideUmask) {
    ScratchDir scratch;
    const auto target = scratch / "signing.key";
    // With no umask, a file created with default permissions would be readable and writable by
    // everyone. The expected 0600 must therefore come from writePrivate itself.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(VEQPaths::writePrivate(std::string_view("secret"), target));
    ::umask(old);
    EXPECT_EQ(filePermissions(target), 0600u);
}

TEST(VEQPaths, FailedWriteIsLoggedAndReportedFalse) {
    ScratchDir scratch;
    LogCapture log;
    // The parent directory is missing, and a failed write must not create it.
    EXPECT_FALSE(VEQPaths::writePrivate(std::string_view("x"), scratch / "missing/identity.json"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching from position 0 makes this a prefix test. The prefix names the file without its
    // directory, and the reason after it is left open.
    EXPECT_EQ(lines[0].rfind("写入失败 identity.json: ", 0), 0u) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
}

TEST(VEQDebug, LinesCarryATimeStampAndDetailFollowsVerbose) {
    EXPECT_TRUE(std::regex_match(VEQDebug::formatLine("M"), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] M)")));
    LogCapture log;
    // The flag is shared by the whole process, so the test sets it before each step and leaves it
    // off at the end.
    VEQDebug::verbose = false;
    VEQDebug::detail("hidden");
    VEQDebug::log("shown");
    VEQDebug::verbose = true;
    VEQDebug::detail("detail shown");
    VEQDebug::verbose = false;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"shown", "detail shown"}));
}

// Text from outside (a damaged file, a peer, a host name) must not break a line in two or reach the
// terminal as a control sequence.
TEST(VEQDebug, ControlCharactersAreWrittenEscaped) {
    const struct {
        const char* why;
        // Strings with an explicit length are needed here because one row contains a null byte. In
        // the C1 row the literal is split, since a letter b directly after \x9b would be read as
        // another hex digit.
        std::string message;
        std::string shown;
    } cases[] = {
        {"plain text and UTF-8 unchanged", "设备 iPhone ✅ \u00e9", "设备 iPhone ✅ \u00e9"},
        {"line feed and carriage return", "a\nb\rc", "a\\u000Ab\\u000Dc"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", R"(\u001B[2J\u001B]0;title\u0007)"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u0000b\\u007F"},
        {"C1 controls in UTF-8",
         "a\xc2\x9b"
         "b\xc2\x85",
         "a\\u009Bb\\u0085"},
        {"a lone C2 byte is no control", "\xc2", "\xc2"},
    };
    for (const auto& c : cases) {
        const auto line = VEQDebug::formatLine(c.message);
        // Skips the time stamp: in "[12:34:56.789] a" the bracket is at 13, so the message starts
        // at 15.
        EXPECT_EQ(line.substr(line.find("] ") + 2), c.shown) << c.why;
    }
}

TEST(VEQDebug, ClosedStandardErrorDoesNotKillTheProcess) {
    // Runs in a child so the test process keeps its own standard error.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        // The read end is closed, so this write raises SIGPIPE, which by default ends the process.
        // Reaching the exit below with status 0 shows that logging survived it.
        VEQDebug::log("into a pipe nobody reads");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VEQDebug, ConcurrentLinesNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Keeps the real standard error so that it can be put back once the threads are done.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                VEQDebug::log(std::string(200, static_cast<char>('a' + t)));
        });
    std::string all;
    // The pipe has to be drained while the threads write; once it is full, their writes would
    // block and the joins below would never return.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
    });
    // The order from here on matters. After the writers finish, both descriptors for the write end
    // must go, the one on standard error and the original, because the reader sees the end of the
    // data only then.
    for (auto& thread : threads)
        thread.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // A time stamp of 15 characters plus the 200 letters of one message.
        ASSERT_EQ(line.size(), 15u + 200u);
        // Each thread writes a single letter, 'a' to 'd', so a second letter in a line means that
        // two messages were mixed.
        EXPECT_EQ(line.find_first_not_of(line[15], 15), std::string::npos);
    }
    EXPECT_EQ(count, 200);
}

// A capture installed or removed while the server's threads log must neither lose a line half-way
// nor be read while it is being replaced (the thread sanitizer watches this one).
TEST(VEQDebug, SinkReplacedWhileOtherThreadsLog) {
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    const auto counting = [&](std::string_view line) {
        EXPECT_TRUE(line.ends_with("] line"));
        ++delivered;
    };
    // A silent sink is in place before the threads start, which keeps their lines off standard
    // error.
    VEQDebug::setSinkForTesting([](std::string_view) {});
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!stop)
                VEQDebug::log("line");
        });
    for (int i = 0; i < 200; ++i) {
        VEQDebug::setSinkForTesting(counting);
        VEQDebug::setSinkForTesting([](std::string_view) {});
    }
    // The loop may have swapped sinks too quickly for a line to be counted, so the counting sink
    // stays until one arrives. The loggers must still be running for that, hence stop is set
    // afterwards.
    VEQDebug::setSinkForTesting(counting);
    while (delivered.load() == 0)
        std::this_thread::yield();
    stop = true;
    for (auto& logger : loggers)
        logger.join();
    // Removed after the joins and before the counter it refers to goes out of scope.
    VEQDebug::setSinkForTesting({});
}

// A sink may refer to what goes away right after it is replaced (a test's captured lines): the
// replacement waits for the line another thread is handing to it.
TEST(VEQDebug, ReplacingASinkWaitsForTheLineOnItsWayToIt) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    VEQDebug::setSinkForTesting([&](std::string_view) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    std::thread logger([] { VEQDebug::log("line"); });
    // Waits until the logger is inside the sink, so that the replacement falls into its 100 ms
    // pause.
    while (!entered)
        std::this_thread::yield();
    VEQDebug::setSinkForTesting({});
    // Checked before the join on purpose: had the replacement returned at once, the flag would
    // still be false, whereas after the join it would be true either way.
    EXPECT_TRUE(finished);
    logger.join();
}

} // namespace

} // namespace veq
