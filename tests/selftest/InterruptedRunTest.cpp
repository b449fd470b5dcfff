#include "VEQTandrel/platform/UniqueFd.h"

#include "support/LauncherProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace veq {

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 60'000;

std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Ctrl+C while --test-krh waits for its compressor: the compressor sits in a process group of its
// own, which the terminal's signal never reaches, and the run's directory is in TMPDIR. However the
// run is ended (Ctrl+C, kill, a closed terminal), neither may outlive it, and it ends with 130.
TEST(InterruptedRun, KillsItsChildRemovesItsDirectoryAndEndsWith130) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        veqtest::ScratchDir root;
        auto environment = veqtest::scratchEnvironment(root.path());
        // The compressor is a stand-in that says who it is and then waits for good.
        const auto started = root / "started";
        ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
        const auto runtime = root / "hanging-runtime";
        veqtest::writeFile(runtime, "#!/bin/sh\necho $$ > \"$VEQ_TEST_STARTED\"\nexec sleep 600\n");
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        environment["VEQ_KRH_NODE"] = runtime.string();
        environment["VEQ_TEST_STARTED"] = started.string();
        // Open for reading and writing, it never blocks and never reports a writer gone.
        const platform::UniqueFd fifo(::open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(fifo);

        veqtest::LauncherProcess launcher({"--test-krh"}, environment);
        pollfd ready{fifo.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, kWaitMs), 1) << launcher.stderrText();
        char text[32] = {};
        ASSERT_GT(::read(fifo.get(), text, sizeof text - 1), 0);
        const auto child = static_cast<pid_t>(std::strtol(text, nullptr, 10));
        ASSERT_GT(child, 0);
        // Taken while the compressor surely lives; readable once it has ended.
        const platform::UniqueFd childEnd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        ASSERT_TRUE(childEnd);
        ASSERT_FALSE(entriesOf(root / "tmp").empty()) << "the run's directory exists while it runs";

        launcher.signal(signal);
        EXPECT_EQ(launcher.waitForExit(60s), 130) << launcher.stderrText();
        pollfd ended{childEnd.get(), POLLIN, 0};
        const bool childEnded = ::poll(&ended, 1, kWaitMs) == 1;
        EXPECT_TRUE(childEnded) << "the compressor runs on";
        if (!childEnded) ::kill(child, SIGKILL);
        EXPECT_EQ(entriesOf(root / "tmp"), std::vector<std::string>{}) << "the run left files behind";
        EXPECT_EQ(launcher.stdoutText().find("通过 "), std::string::npos) << "an interrupted run has no summary";
    }
}

} // namespace

} // namespace veq
