#include "VEQTandrel/pairing/TerminalPairPresenter.h"

#include "VEQTandrel/platform/UniqueFd.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <future>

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
        return std::async(std::launch::async,
                          [this, bound] { return presenter_->confirm(kRequest, SteadyClock::now() + bound, cancel_); });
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

TEST(TerminalPairPresenterNoTerminalTest, RefusesWithOneLogLineWhenInputIsNoTerminal) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    ASSERT_EQ(::write(writeEnd.get(), "y\n", 2), 2);
    TerminalPairPresenter presenter(readEnd.get(), -1);
    platform::CancelSignal cancel;
    veqtest::LogCapture log;
    EXPECT_FALSE(presenter.confirm(kRequest, SteadyClock::now() + std::chrono::seconds(60), cancel));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("标准输入也不是终端"), std::string::npos);
}

} // namespace

} // namespace veq
