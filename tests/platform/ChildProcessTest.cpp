/*
 * Runs real programs through ChildProcess::run and checks how each run ended, what output was kept
 * and what the child inherited. Most tests build their options with a small shell helper, run them
 * to completion and compare the end, status and output of the result. Tests of runs cut short by a
 * deadline, the output cap or a cancellation use scripts that would otherwise go on far longer,
 * often with a grandchild holding the output pipe open. Several finish by checking that no child
 * is left to reap.
 */
#include "VEQTandrel/platform/ChildProcess.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

namespace veq {

namespace {

using platform::ChildProcess;
using namespace std::chrono_literals;

// The defaults, 1 MiB of output and 30 s, are generous enough that only tests passing their own
// values meet a limit.
ChildProcess::Options shell(std::string script, std::size_t maxOutput = 1 << 20,
                            std::chrono::milliseconds limit = 30s) {
    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", std::move(script)};
    options.maxOutputBytes = maxOutput;
    options.timeLimit = limit;
    return options;
}

// No child of this process is left unreaped (each test runs in a process of its own).
bool noChildrenLeft() {
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for one it has just
    // reaped, so only -1 with ECHILD proves that no child exists.
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
    struct Case {
        const char* name;
        std::string script;
        ChildProcess::End end;
        // The exit code for a child that exited, the signal number for one killed by a signal:
        // "exit 3" gives 3, "kill -TERM $$" gives SIGTERM.
        int status;
        std::string output;
    };
    // The 300000 byte case exceeds the default capacity of a Linux pipe (64 KiB), so the output
    // must be drained while the child runs; waiting for its exit first would block both sides.
    const Case cases[] = {
        {"output and success", "printf 'a\\nb'", ChildProcess::End::exited, 0, "a\nb"},
        {"failure status keeps output", "printf partial; exit 3", ChildProcess::End::exited, 3, "partial"},
        {"killed by a signal", "kill -TERM $$", ChildProcess::End::signalled, SIGTERM, ""},
        {"standard error is not captured", "echo noise >&2; printf out", ChildProcess::End::exited, 0, "out"},
        {"standard input is empty, never ours", "cat; printf done", ChildProcess::End::exited, 0, "done"},
        {"large output arrives whole", "head -c 300000 /dev/zero", ChildProcess::End::exited, 0,
         std::string(300000, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ChildProcess::run(shell(c.script));
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.succeeded(), c.end == ChildProcess::End::exited && c.status == 0);
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    ChildProcess::Options options;
    options.executable = "/usr/bin/printf";
    // A shell would split, expand or execute parts of this text. Here printf must get it as one
    // argument and print it back byte for byte, followed by the "|" of the format.
    const std::string hostile = "a b \"c\" $HOME; rm -rf x `id` 'q'\n";
    options.arguments = {"%s|%s", hostile, ""};
    options.maxOutputBytes = 1024;
    options.timeLimit = 30s;
    const auto result = ChildProcess::run(options);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, hostile + "|");
}

TEST(ChildProcess, EnvironmentIsOursWithTheGivenValuesAddedOrReplaced) {
    veqtest::ScopedEnv inherited("VEQ_TEST_INHERITED", "kept");
    veqtest::ScopedEnv replaced("ELECTRON_RUN_AS_NODE", "0");
    auto options = shell(R"(printf '%s,%s' "$VEQ_TEST_INHERITED" "$ELECTRON_RUN_AS_NODE")");
    // The variable is 0 in this process and 1 here, so "kept,1" shows one value inherited and the
    // other replaced.
    options.environment = {{"ELECTRON_RUN_AS_NODE", "1"}};
    const auto result = ChildProcess::run(options);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "kept,1");
}

TEST(ChildProcess, InheritsNoDescriptorBeyondTheStandardThree) {
    // A descriptor opened without close-on-exec, as a careless library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A number below 3 would mean a standard descriptor was closed, and the listing below could
    // not tell the leaked one from it.
    ASSERT_GE(leaked, 3);
    const auto result = ChildProcess::run(shell("ls /proc/self/fd"));
    ::close(leaked);
    ASSERT_TRUE(result.succeeded());
    // ls itself holds one more descriptor for the directory it lists.
    EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(ChildProcess, RefusesWhatCannotBeStarted) {
    // Two relative names, a missing file, a regular file normally without execute permission, and
    // a directory. The relative ones must be refused although a search of PATH could find sh.
    const std::filesystem::path executables[] = {"sh", "bin/sh", "/no/such/program", "/etc/hostname", "/tmp"};
    for (const auto& executable : executables) {
        SCOPED_TRACE(executable);
        ChildProcess::Options options;
        options.executable = executable;
        options.maxOutputBytes = 1024;
        options.timeLimit = 30s;
        EXPECT_EQ(ChildProcess::run(options).end, ChildProcess::End::notStarted);
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, DeadlineKillsTheChildAndEverythingItStarted) {
    veqtest::ScratchDir dir;
    const auto pidFile = (dir / "grandchild").string();
    // The grandchild keeps the output pipe open, so only killing the whole group ends the wait.
    const auto start = std::chrono::steady_clock::now();
    // The shell writes the pid of its background sleep to the file and then waits for it, so
    // neither process would end before the 1 s limit.
    const auto result = ChildProcess::run(shell("sleep 1000 & echo $! > '" + pidFile + "'; wait", 1 << 20, 1s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.end, ChildProcess::End::timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(elapsed, 20s);
    EXPECT_TRUE(noChildrenLeft());

    const auto written = veqtest::readFile(pidFile);
    // Without this stop, std::stoi would throw on an empty string if the shell never wrote the
    // pid.
    ASSERT_FALSE(written.empty());
    const pid_t grandchild = std::stoi(written);
    // The grandchild is not our child, so waitpid cannot watch it; a pidfd can. If none can be
    // opened, for instance because the process is already gone, this check is skipped.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    if (pidfd >= 0) {
        // Readable once the process has ended (before init reaps it).
        pollfd entry{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 10000), 1);
        ::close(pidfd);
    }
}

TEST(ChildProcess, ChildThatExitsButLeavesTheOutputOpenStillEndsAtTheDeadline) {
    // The shell exits at once, but the orphaned sleep still holds the write end of the output, so
    // end of file never comes. What was read before the deadline is kept.
    const auto result = ChildProcess::run(shell("(sleep 1000 &); printf early", 1 << 20, 1s));
    EXPECT_EQ(result.end, ChildProcess::End::timedOut);
    EXPECT_EQ(result.output, "early");
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, OutputBeyondTheCapKillsTheChild) {
    // exec replaces the shell with cat, which writes without end, so the cap of 100000 bytes is
    // reached long before the 30 s limit.
    const auto result = ChildProcess::run(shell("exec cat /dev/zero", 100000));
    EXPECT_EQ(result.end, ChildProcess::End::outputTooLarge);
    EXPECT_LE(result.output.size(), 100000u);
    EXPECT_TRUE(noChildrenLeft());
}

// A service that stops cancels the children it waits for: they die at once, whatever their time
// limit, with everything they started.
TEST(ChildProcess, ACancellationKillsTheChildAtOnceOrNeverStartsIt) {
    veqtest::ScratchDir dir;
    const auto started = dir / "started";
    // Opening a FIFO blocks until both ends are open. The canceller therefore gets its line, and
    // fires, only after the child is running, with no sleep to guess the moment.
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    platform::CancelSignal cancel;
    // The child says it runs through the FIFO, then waits on a grandchild that holds the output open.
    auto options = shell("echo running > '" + started.string() + "'; sleep 1000 & wait", 1 << 20, 600s);
    // The options hold only a pointer, so the signal must outlive both runs that use them.
    options.cancel = &cancel;
    std::thread canceller([&] {
        std::string line;
        std::getline(std::ifstream(started), line);
        cancel.fire();
    });
    const auto result = ChildProcess::run(options);
    canceller.join();
    EXPECT_EQ(result.end, ChildProcess::End::cancelled);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(noChildrenLeft());

    // Fired already: the run ends at once.
    const auto again = ChildProcess::run(options);
    // Nobody reads the FIFO any more, so a child started now would block in its echo until the 600
    // s limit.
    EXPECT_EQ(again.end, ChildProcess::End::cancelled);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalHandling) {
    // A server ignores SIGPIPE and may block signals; neither may reach the child.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigset_t old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    ChildProcess::Options options;
    options.executable = "/bin/grep";
    // grep is started directly, so /proc/self names grep itself and the lines show the signal
    // state it was started with.
    options.arguments = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    options.maxOutputBytes = 1024;
    options.timeLimit = 30s;
    const auto result = ChildProcess::run(options);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Both settings are put back before the first ASSERT, which could leave the test early.
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(result.succeeded());
    const auto ignoredAt = result.output.find("SigIgn:\t");
    ASSERT_NE(ignoredAt, std::string::npos);
    // "SigIgn:\t" is 8 characters long and 16 hexadecimal digits follow. Bit n - 1 stands for
    // signal n: SIGPIPE is 13, so the mask below is 0x1000. Other ignored signals are tolerated,
    // whereas the blocked set must be entirely empty.
    const auto ignored = std::stoull(result.output.substr(ignoredAt + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.output;
    EXPECT_NE(result.output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << result.output;
}

} // namespace

} // namespace veq
