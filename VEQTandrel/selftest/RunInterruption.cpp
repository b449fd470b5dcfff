#include "VEQTandrel/selftest/RunInterruption.h"

#include "VEQTandrel/platform/ChildProcess.h"
#include "VEQTandrel/platform/SignalPipe.h"
#include "VEQTandrel/selftest/TestDirectory.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace veq {

namespace {

// Only when the run's end has no descriptor to poll: how often the watcher looks whether it has come.
constexpr int kFallbackLookMs = 100;

} // namespace

RunInterruption::RunInterruption() : pipe_(platform::SignalPipe::open({SIGINT, SIGTERM, SIGHUP})) {
    if (pipe_) watcher_ = std::thread([this] { watch(); });
}

RunInterruption::~RunInterruption() {
    finished_.fire();
    if (watcher_.joinable()) watcher_.join();
}

void RunInterruption::watch() {
    pollfd watched[2] = {{pipe_->readFd(), POLLIN, 0}, {finished_.pollFd(), POLLIN, 0}};
    const nfds_t count = finished_.pollFd() >= 0 ? 2 : 1;
    while (!finished_.fired()) {
        const int ready = ::poll(watched, count, count == 2 ? -1 : kFallbackLookMs);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0 || !pipe_->take()) continue;
        // The directories first, while the run still waits for its children: a killed child wakes
        // the run, which would go on writing into them.
        TestDirectory::removeAll();
        platform::ChildProcess::endAll();
        std::_Exit(kExitStatus);
    }
}

} // namespace veq
