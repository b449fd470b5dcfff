#include "VEQTandrel/pairing/TerminalPairPresenter.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/platform/UniqueFd.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

namespace veq {

using SteadyClock = std::chrono::steady_clock;
using platform::UniqueFd;

namespace {

const PairConfirmationRequest kRequest{"iPhone 15 Pro", "iPhone16,1", "PHONE-1", true};

// A pseudo-terminal: the presenter gets the terminal side, the test plays the user at the other.
class TerminalPairPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        int user = -1;
        int terminal = -1;
        ASSERT_EQ(::openpty(&user, &terminal, nullptr, nullptr, nullptr), 0);
        user_.reset(user);
        terminal_.reset(terminal);
        presenter_ = std::make_unique<TerminalPairPresenter>(terminal_.get(), terminal_.get());
    }

    // Everything the presenter has written up to the first occurrence of `marker`.
    std::string readUntil(std::string_view marker) {
        std::string seen;
        const auto giveUp = SteadyClock::now() + std::chrono::seconds(30);
        while (seen.find(marker) == std::string::npos && SteadyClock::now() < giveUp) {
            pollfd fd{user_.get(), POLLIN, 0};
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char chunk[512];
            const auto got = ::read(user_.get(), chunk, sizeof chunk);
            if (got <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(got));
        }
        return seen;
    }

    void type(std::string_view text) {
        ASSERT_EQ(::write(user_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    std::future<bool> ask(SteadyClock::duration bound) {
        return std::async(std::launch::async, [this, bound] {
            return presenter_->confirm(kRequest, platform::Clock().after(bound), cancel_);
        });
    }

    UniqueFd user_;
    UniqueFd terminal_;
    std::unique_ptr<TerminalPairPresenter> presenter_;
    platform::CancelSignal cancel_;
};

TEST_F(TerminalPairPresenterTest, OnlyAnExplicitYesApproves) {
    const struct {
        std::string typed;
        bool approved;
    } answers[] = {{"y\n", true},
                   {"  YES \n", true},
                   {"n\n", false},
                   {"\n", false},
                   {"yy\n", false},
                   {"ye\n", false},
                   {std::string(100, ' ') + "y\n", false}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.typed);
        auto approved = ask(std::chrono::seconds(60));
        const auto shown = readUntil("[y/N]: ");
        type(answer.typed);
        EXPECT_EQ(approved.get(), answer.approved);
        EXPECT_NE(shown.find("iPhone 15 Pro 请求配对"), std::string::npos);
        EXPECT_NE(shown.find("设备型号：iPhone16,1"), std::string::npos);
        EXPECT_NE(shown.find("设备 ID：PHONE-1"), std::string::npos);
        EXPECT_NE(shown.find("替换那台手机的公钥"), std::string::npos);
        EXPECT_NE(readUntil(answer.approved ? "已允许" : "已拒绝").find(answer.approved ? "已允许" : "已拒绝"),
                  std::string::npos);
    }
}

TEST_F(TerminalPairPresenterTest, NoAnswerUntilTheBoundIsARefusal) {
    const auto start = SteadyClock::now();
    auto approved = ask(std::chrono::milliseconds(100));
    EXPECT_NE(readUntil("已超时").find("已超时"), std::string::npos);
    EXPECT_FALSE(approved.get());
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(TerminalPairPresenterTest, CancelEndsTheQuestionAtOnce) {
    auto approved = ask(std::chrono::seconds(60));
    readUntil("[y/N]: ");
    cancel_.fire();
    EXPECT_FALSE(approved.get());
    EXPECT_NE(readUntil("已取消").find("已取消"), std::string::npos);
}

TEST_F(TerminalPairPresenterTest, AnswerTypedBeforeTheQuestionDoesNotCount) {
    type("y\n");
    pollfd ready{terminal_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the early answer reached the terminal";
    auto approved = ask(std::chrono::milliseconds(100));
    EXPECT_FALSE(approved.get());
}

TEST_F(TerminalPairPresenterTest, EndOfInputIsARefusal) {
    auto approved = ask(std::chrono::seconds(60));
    readUntil("[y/N]: ");
    type("\x04"); // end of file at the start of a line
    EXPECT_FALSE(approved.get());
}

// Standard error, and with it the diagnostic log, sent to `fd` for the life of the object.
class StandardErrorTo {
public:
    explicit StandardErrorTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StandardErrorTo() { ::dup2(saved_.get(), STDERR_FILENO); }
    StandardErrorTo(const StandardErrorTo&) = delete;
    StandardErrorTo& operator=(const StandardErrorTo&) = delete;

private:
    UniqueFd saved_;
};

// Everything written to the terminal, read as it comes, so that no writer ever waits for the test.
class Screen {
public:
    explicit Screen(int userFd)
        : reader_([this, userFd] {
              while (!stop_) {
                  pollfd fd{userFd, POLLIN, 0};
                  if (::poll(&fd, 1, 50) <= 0) continue;
                  char chunk[4096];
                  const auto got = ::read(userFd, chunk, sizeof chunk);
                  if (got <= 0) return;
                  std::lock_guard lock(mutex_);
                  text_.append(chunk, static_cast<std::size_t>(got));
                  changed_.notify_all();
              }
          }) {}
    ~Screen() {
        stop_ = true;
        reader_.join();
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Everything shown once `marker` has been, or by the time the test gives up.
    std::string waitFor(std::string_view marker) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(marker) != std::string::npos; });
        return text_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The service runs in the terminal it asks on, so its log goes there too. A peer can make it log
// without end; the lines that come while the question is open wait, and follow the answer.
TEST_F(TerminalPairPresenterTest, ALogFloodCannotPushTheQuestionOffTheTerminal) {
    Screen screen(user_.get());
    const StandardErrorTo logToTheTerminal(terminal_.get());
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> logged{0};
    std::thread flood([&] {
        while (!stop) {
            VEQDebug::log("flood " + std::to_string(logged.load()));
            ++logged;
        }
    });
    auto approved = ask(std::chrono::seconds(60));
    ASSERT_NE(screen.waitFor("[y/N]: ").find("[y/N]: "), std::string::npos);
    // Far more lines than wait come while the question is open.
    const auto atQuestion = logged.load();
    const auto giveUp = SteadyClock::now() + std::chrono::seconds(30);
    while (logged.load() < atQuestion + 2 * VEQDebug::kMaxHeldLines && SteadyClock::now() < giveUp)
        std::this_thread::yield();
    stop = true;
    flood.join();
    // Everything written to the terminal so far has been read once this mark, written after it, is.
    const std::string mark = "<nothing after the question>";
    ASSERT_EQ(::write(terminal_.get(), mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
    const auto shown = screen.waitFor(mark);
    const auto question = shown.find("[y/N]: ");
    EXPECT_EQ(shown.substr(question + 7, 300), mark) << "the question is the last thing on the terminal";

    type("y\n");
    const auto after = screen.waitFor("条记录未写出）").substr(question);
    EXPECT_TRUE(approved.get());
    const auto answer = after.find("已允许。");
    const auto firstWaiting = after.find("] flood ");
    ASSERT_NE(answer, std::string::npos);
    ASSERT_NE(firstWaiting, std::string::npos);
    EXPECT_LT(answer, firstWaiting) << "the lines that waited follow the answer";
    EXPECT_NE(after.find("（等待期间另有 "), std::string::npos) << "and say how many were not kept";
}

// Job control as an interactive shell runs it: a session on the pseudo-terminal whose leader (the
// "shell") holds the foreground, and the presenter asking in a job of its own. Each runs in its own
// process, so a job the kernel stops is seen as stopped instead of freezing the test.
class TerminalJobTest : public TerminalPairPresenterTest {
protected:
    enum Outcome { refusedWithTheLine = 0, approved = 1, otherLog = 2, stopped = 3, noEnd = 4, setupFailed = 5 };
    enum class Job { inBackground, movedToBackgroundWhileAsking };

    // Runs the job as `job` says and tells how it ended.
    int runJob(Job job, const std::string& expectedLine) {
        const pid_t shell = ::fork();
        if (shell < 0) return setupFailed;
        if (shell == 0) ::_exit(runShell(job, expectedLine));
        return waitBounded(shell, std::chrono::seconds(60));
    }

private:
    // Waits for `pid` with a bound; a stopped child counts as such and is killed.
    static int waitBounded(pid_t pid, std::chrono::seconds bound) {
        const auto giveUp = SteadyClock::now() + bound;
        while (SteadyClock::now() < giveUp) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
            if (done == pid && WIFSTOPPED(status)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return stopped;
            }
            if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : setupFailed;
            ::usleep(10000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return noEnd;
    }

    int runShell(Job job, const std::string& expectedLine) {
        if (::setsid() < 0 || ::ioctl(terminal_.get(), TIOCSCTTY, 0) != 0) return setupFailed;
        ::signal(SIGTTOU, SIG_IGN); // the shell hands the foreground around
        const pid_t asker = ::fork();
        if (asker < 0) return setupFailed;
        if (asker == 0) {
            ::signal(SIGTTOU, SIG_DFL); // the job is a program of its own, with the default actions
            ::setpgid(0, 0);
            // In the second case the job waits until the shell has made it the foreground.
            const auto giveUp = SteadyClock::now() + std::chrono::seconds(10);
            while (job == Job::movedToBackgroundWhileAsking && ::tcgetpgrp(terminal_.get()) != ::getpgrp()) {
                if (SteadyClock::now() > giveUp) ::_exit(setupFailed);
                ::usleep(1000);
            }
            ::_exit(ask(expectedLine));
        }
        ::setpgid(asker, asker);
        if (job == Job::movedToBackgroundWhileAsking) {
            if (::tcsetpgrp(terminal_.get(), asker) != 0) return setupFailed;
            readUntil("[y/N]: ");
            // Ctrl+Z and `bg`, as far as the terminal is concerned: the shell takes the foreground
            // back, then the user types an answer the job must not read.
            if (::tcsetpgrp(terminal_.get(), ::getpgrp()) != 0) return setupFailed;
            type("y\n");
        }
        return waitBounded(asker, std::chrono::seconds(30));
    }

    int ask(const std::string& expectedLine) {
        veqtest::LogCapture log;
        if (presenter_->confirm(kRequest, platform::Clock().after(std::chrono::seconds(20)), cancel_)) return approved;
        const auto lines = log.lines();
        return lines.size() == 1 && lines[0].find(expectedLine) != std::string::npos ? refusedWithTheLine : otherLog;
    }
};

TEST_F(TerminalJobTest, ABackgroundJobIsRefusedWithOneLogLineInsteadOfBeingStopped) {
    EXPECT_EQ(runJob(Job::inBackground, "程序在后台运行，不能在终端上询问，已拒绝"), refusedWithTheLine);
}

TEST_F(TerminalJobTest, AJobMovedToTheBackgroundWhileAskingIsRefusedInsteadOfBeingStopped) {
    EXPECT_EQ(runJob(Job::movedToBackgroundWhileAsking, "终端输入已结束或程序转入后台，已拒绝"), refusedWithTheLine);
}

TEST(TerminalPairPresenterNoTerminalTest, RefusesWithOneLogLineWhenInputIsNoTerminal) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    ASSERT_EQ(::write(writeEnd.get(), "y\n", 2), 2);
    TerminalPairPresenter presenter(readEnd.get(), -1);
    platform::CancelSignal cancel;
    veqtest::LogCapture log;
    EXPECT_FALSE(presenter.confirm(kRequest, platform::Clock().after(std::chrono::seconds(60)), cancel));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("标准输入也不是终端"), std::string::npos);
}

} // namespace

} // namespace veq
