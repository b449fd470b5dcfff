/*
 * Puts a yes/no question about a pairing request on a terminal and turns one typed line into a
 * bool. confirm() first rules out input that is no terminal and a background job, then holds
 * job-control stops and log lines, writes the text built by question() and passes the reply to
 * isYes(). The other outcomes all return false, so the caller cannot tell a typed refusal from a
 * timeout or a cancel.
 */
#include "VEQTandrel/pairing/TerminalPairPresenter.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/pairing/PairConfirmationText.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/TerminalIo.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace veq {

namespace {

namespace Io = platform::TerminalIo;

bool isYes(std::string answer) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    answer.erase(answer.begin(), std::find_if_not(answer.begin(), answer.end(), space));
    // base() turns the reverse iterator into the position just after the last non-space, so "y \t"
    // keeps one character; a blank answer ends up empty and counts as no.
    answer.erase(std::find_if_not(answer.rbegin(), answer.rend(), space).base(), answer.end());
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

std::string question(const PairConfirmationRequest& request, const platform::Deadline& deadline) {
    const auto left = std::chrono::duration<double>(deadline.left()).count();
    // Rounded up and floored at zero: 29.2 seconds left shows as 30, and a deadline already past
    // shows as 0 rather than a negative number.
    const auto seconds = static_cast<long long>(std::max(0.0, std::ceil(left)));
    return "\n⚠️ " + PairConfirmationText::title(request) + "\n" + PairConfirmationText::body(request) +
           "\n\n输入 y 回车" + PairConfirmationText::kAllow + "，其他输入或 " + std::to_string(seconds) +
           " 秒内未回答均为" + PairConfirmationText::kDeny + " [y/N]: ";
}

} // namespace

TerminalPairPresenter::TerminalPairPresenter() : inputFd_(STDIN_FILENO), outputFd_(-1) {}

TerminalPairPresenter::TerminalPairPresenter(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {}

bool TerminalPairPresenter::confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                                    const platform::CancelSignal& cancel) {
    // A second request waits here; its seconds are worked out only once its own question is
    // written.
    std::lock_guard lock(asking_);
    if (!Io::isTerminal(inputFd_)) {
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：没有窗口，标准输入也不是终端，已拒绝");
        return false;
    }
    // Touching the terminal from a background job would stop the whole process, every phone with it.
    if (Io::isBackgroundJob(inputFd_)) {
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：程序在后台运行，不能在终端上询问，已拒绝");
        return false;
    }
    const Io::BackgroundStopsHeld stopsHeld;
    // Log lines written while the question is open (many, if a peer sees to it) would push it out of
    // sight: they wait, and follow the answer.
    const VEQDebug::LinesHeld linesHeld;
    // Closes only a descriptor opened here, never outputFd_, and is declared at this level so that
    // it stays open for the closing message.
    platform::UniqueFd opened;
    int out = outputFd_;
    if (out < 0) {
        opened = Io::openForWriting(inputFd_);
        out = opened.get();
    }
    // Must come before the question is written, so that a "y" typed earlier cannot approve a
    // request nobody has read.
    Io::discardTypedAhead(inputFd_);
    if (out < 0 || !Io::writeAll(out, question(request, deadline))) {
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：无法写入终端，已拒绝");
        return false;
    }
    const auto answer = Io::readLine(inputFd_, deadline.onSystemClock(), cancel.pollFd(), kMaxAnswerBytes);
    switch (answer.status) {
    case Io::LineStatus::line: {
        // A cut-off line is refused even if the part that was kept, such as "y" and a run of
        // spaces, would pass isYes().
        const bool approved = !answer.truncated && isYes(answer.text);
        Io::writeAll(out, approved ? "已允许。\n" : "已拒绝。\n");
        return approved;
    }
    case Io::LineStatus::timedOut: Io::writeAll(out, "\n已超时，视为拒绝。\n"); return false;
    case Io::LineStatus::cancelled: Io::writeAll(out, "\n已取消。\n"); return false;
    case Io::LineStatus::closed:
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：终端输入已结束或程序转入后台，已拒绝");
        return false;
    }
    return false;
}

} // namespace veq
