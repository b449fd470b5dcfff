#include "VEQTandrel/platform/ChildProcess.h"

#include "VEQTandrel/platform/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace veq {

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;

// Milliseconds left until the deadline, rounded up so that a poll never wakes just before it.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// A descriptor number of 3 or above, so that the child's file actions on 0, 1 and 2 cannot clobber it.
UniqueFd aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return UniqueFd(fd);
    UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    ::close(fd);
    return moved;
}

std::vector<std::string> childEnvironment(const ChildProcess::Options& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                          [&](const auto& pair) { return pair.first == name; });
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment)
        entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        ok_ = ::posix_spawnattr_init(&attributes_) == 0 && ok_;
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool prepare(int outputWriteEnd) {
        if (!ok_) return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The child starts with default signal handling (a parent that ignores SIGPIPE must not pass
        // that on) and in a new process group, which the deadline kills as a whole.
        return ::posix_spawn_file_actions_adddup2(&actions_, outputWriteEnd, STDOUT_FILENO) == 0 &&
               ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
               ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// The children being waited for, so that endAll() can reach them. A child is entered under the lock
// as it is spawned and leaves under the lock as it is reaped: endAll() never misses one that has
// just started, nor signals a number that a reaped child has already given back.
struct Running {
    std::mutex mutex;
    std::set<pid_t> children;
    bool ended = false;
};

Running& running() {
    static auto* registry = new Running; // outlives any thread that still runs a child at exit
    return *registry;
}

// waitpid() for a registered child; it leaves the registry when it is reaped.
pid_t reap(pid_t pid, int& status, int options) {
    auto& registry = running();
    std::lock_guard lock(registry.mutex);
    pid_t done = -1;
    do {
        done = ::waitpid(pid, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done == pid || (done < 0 && errno == ECHILD)) registry.children.erase(pid);
    return done;
}

int waitBlocking(pid_t pid) {
    int status = 0;
    reap(pid, status, 0);
    return status;
}

// Longest wait between looks at a cancellation that has no descriptor to poll.
constexpr int kCancelCheckMilliseconds = 20;

bool cancelled(const CancelSignal* cancel) { return cancel && cancel->fired(); }

// Polls `fd` for `events` and, alongside, the cancellation's descriptor, for at most `timeout`
// milliseconds: what poll() gives for `fd` (0 when only the wait ended).
int pollWithCancel(int fd, short events, const CancelSignal* cancel, int timeout) {
    pollfd entries[2] = {{fd, events, 0}, {cancel ? cancel->pollFd() : -1, POLLIN, 0}};
    if (cancel && cancel->pollFd() < 0) timeout = std::min(timeout, kCancelCheckMilliseconds);
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0) return ready;
    return entries[0].revents != 0 ? 1 : 0;
}

enum class Wait { ended, lost, timedOut, cancelled };

// Waits for the child to end until the deadline, leaving its status in `status` when it ended.
Wait waitUntil(pid_t pid, const UniqueFd& pidfd, Clock::time_point deadline, const CancelSignal* cancel, int& status) {
    while (true) {
        const pid_t done = reap(pid, status, WNOHANG);
        if (done == pid) return Wait::ended;
        // Reaped behind our back (SIGCHLD ignored process-wide): the status is unknown.
        if (done < 0) return Wait::lost;
        if (cancelled(cancel)) return Wait::cancelled;
        const int left = millisecondsLeft(deadline);
        if (left == 0) return Wait::timedOut;
        if (pidfd) {
            pollWithCancel(pidfd.get(), POLLIN, cancel, left);
        } else {
            // Without a pidfd (very old kernels) a short nap between checks is the only way.
            ::usleep(static_cast<useconds_t>(std::min(left, 5) * 1000));
        }
    }
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

ChildProcess::Result finish(int status, ChildProcess::Result result) {
    if (WIFEXITED(status)) {
        result.end = ChildProcess::End::exited;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.end = ChildProcess::End::signalled;
        result.status = WTERMSIG(status);
    }
    return result;
}

} // namespace

void ChildProcess::endAll() {
    auto& registry = running();
    std::lock_guard lock(registry.mutex);
    registry.ended = true;
    for (const pid_t child : registry.children)
        killGroup(child);
}

ChildProcess::Result ChildProcess::run(const Options& options) {
    Result result;
    if (!options.executable.is_absolute()) return result;
    if (cancelled(options.cancel)) {
        result.end = End::cancelled;
        return result;
    }
    const auto deadline = Clock::now() + options.timeLimit;

    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd = aboveStandardStreams(ends[0]);
    UniqueFd writeEnd = aboveStandardStreams(ends[1]);
    if (!readEnd || !writeEnd) return result;

    SpawnSetup setup;
    if (!setup.prepare(writeEnd.get())) return result;
    std::vector<std::string> argv{options.executable.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    auto envp = childEnvironment(options);
    auto argvPointers = pointersTo(argv);
    auto envPointers = pointersTo(envp);
    pid_t pid = -1;
    {
        auto& registry = running();
        std::lock_guard lock(registry.mutex);
        if (registry.ended || ::posix_spawn(&pid, options.executable.c_str(), setup.actions(), setup.attributes(),
                                            argvPointers.data(), envPointers.data()) != 0)
            return result;
        registry.children.insert(pid);
    }
    writeEnd.reset();
    // A descriptor that becomes readable when the child ends, so waiting needs no polling loop.
    // (glibc 2.36's <sys/pidfd.h> lacks C linkage, hence the raw system call.)
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::string buffer(kReadChunk, '\0');
    auto stop = [&](End end) {
        killGroup(pid);
        waitBlocking(pid);
        result.end = end;
        return std::move(result);
    };
    while (true) {
        if (cancelled(options.cancel)) return stop(End::cancelled);
        const int left = millisecondsLeft(deadline);
        const int ready = left == 0 ? 0 : pollWithCancel(readEnd.get(), POLLIN, options.cancel, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (ready == 0 && millisecondsLeft(deadline) == 0)) return stop(End::timedOut);
        if (ready == 0) continue;
        const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (result.output.size() + static_cast<std::size_t>(n) > options.maxOutputBytes)
            return stop(End::outputTooLarge);
        result.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    int status = 0;
    switch (waitUntil(pid, pidfd, deadline, options.cancel, status)) {
    case Wait::ended: return finish(status, std::move(result));
    case Wait::timedOut: return stop(End::timedOut);
    case Wait::cancelled: return stop(End::cancelled);
    case Wait::lost: break;
    }
    result.end = End::signalled; // no status to trust, so never a success
    return result;
}

} // namespace platform

} // namespace veq
