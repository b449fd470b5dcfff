#include "support/LauncherProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

namespace veq {

namespace veqtest {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a child gets to end after SIGTERM before it is killed.
constexpr std::chrono::seconds kTermGrace{5};

int loopbackSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int milliseconds(SteadyClock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

void keepFromChildren(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Binds the abstract Unix socket "veq-test-port-<port>" and keeps it open until the process ends.
// False when another process (or an earlier pick of this one) holds it.
bool claimPortForThisProcess(std::uint16_t port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "veq-test-port-" + std::to_string(port);
    std::copy(name.begin(), name.end(), address.sun_path + 1); // sun_path[0] == 0: the abstract namespace
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open on purpose: it is the claim
}

} // namespace

Environment scratchEnvironment(const std::filesystem::path& root) {
    const auto dir = [&](const char* name) {
        auto path = root / name;
        std::filesystem::create_directories(path);
        return path.string();
    };
    Environment environment{
        {"HOME", dir("home")},
        {"XDG_DATA_HOME", dir("home/.local/share")},
        {"XDG_CONFIG_HOME", dir("home/.config")},
        {"XDG_CACHE_HOME", dir("home/.cache")},
        {"XDG_RUNTIME_DIR", dir("runtime")},
        {"VEQ_TANDREL_DATA_DIR", dir("data")},
        {"TMPDIR", dir("tmp")},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string()},
        {"LANG", "C.UTF-8"},
    };
    for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(kept)) environment[kept] = value;
    return environment;
}

std::filesystem::path launcherBinary() { return std::filesystem::path(VEQ_BINARY_DIR) / "bin" / "veq-tandrel"; }

std::filesystem::path findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::uint16_t freeLoopbackPort() {
    // Below the kernel's ephemeral range (32768 and up by default): a port the kernel hands out for
    // bind(0) is also what every outgoing connection of the parallel tests draws from, so it could be
    // taken again between this check and the service's own bind. Within the range nobody draws from,
    // each pick is also claimed for the life of this process by an abstract Unix socket of the port's
    // name, so two test processes never hand out the same port however long a test waits before its
    // service binds it; the kernel drops the claim when the process ends.
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 400; ++attempt) {
        const auto candidate = static_cast<std::uint16_t>(range(pick));
        if (!claimPortForThisProcess(candidate)) continue;
        const int fd = loopbackSocket();
        auto address = loopback(candidate);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return candidate;
    }
    return 0;
}

bool acceptsConnections(std::uint16_t port) {
    const int fd = loopbackSocket();
    auto address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

PortOccupier::PortOccupier() : fd_(loopbackSocket()) {
    // One of freeLoopbackPort()'s picks, not the kernel's: a test that lets the port go and then has
    // the service bind it must find it free, and a port the kernel hands out could meanwhile become
    // the local end of another test's outgoing connection.
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
        const auto candidate = freeLoopbackPort();
        auto address = loopback(candidate);
        if (candidate != 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            port_ = candidate;
    }
    if (port_ == 0 || ::listen(fd_, 1) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot occupy a loopback port");
    }
}

PortOccupier::~PortOccupier() { ::close(fd_); }

LauncherProcess::LauncherProcess(const std::vector<std::string>& args, const Environment& environment, bool terminal) {
    start(launcherBinary(), args, environment, terminal);
}

LauncherProcess::LauncherProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const Environment& environment) {
    start(program, args, environment, false);
}

void LauncherProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const Environment& environment, bool terminal) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int input = -1;
    if (terminal) {
        int slave = -1;
        if (::openpty(&terminalFd_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        keepFromChildren(terminalFd_);
        keepFromChildren(slave);
        input = slave;
    } else {
        input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // Everything the child needs is made before fork: after it only async-signal-safe calls remain.
    const auto binary = program.string();
    std::vector<std::string> argStrings{binary};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Should the test process die without ending the child, the child goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setsid();
        if (terminal) ::ioctl(input, TIOCSCTTY, 0);
        ::dup2(input, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(input);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid_ < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("fork");
    }
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    startReader(out_);
    startReader(err_);
}

LauncherProcess::~LauncherProcess() {
    terminate();
    closeStreams();
    if (terminalFd_ >= 0) ::close(terminalFd_);
    if (pidFd_ >= 0) ::close(pidFd_);
}

void LauncherProcess::startReader(Stream& stream) {
    stream.reader = std::thread([this, &stream] {
        char chunk[4096];
        for (;;) {
            const auto got = ::read(stream.fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (got <= 0) {
                stream.closed = true;
                changed_.notify_all();
                return;
            }
            stream.text.append(chunk, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
    });
}

void LauncherProcess::closeStreams() {
    for (Stream* stream : {&out_, &err_}) {
        if (stream->reader.joinable()) stream->reader.join();
        if (stream->fd >= 0) ::close(stream->fd);
        stream->fd = -1;
    }
}

std::string LauncherProcess::waitForStdoutLines(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        return out_.closed || static_cast<std::size_t>(std::count(out_.text.begin(), out_.text.end(), '\n')) >= count;
    });
    return out_.text;
}

bool LauncherProcess::waitForStderr(std::string_view fragment, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return err_.text.find(fragment) != std::string::npos; });
}

bool LauncherProcess::waitForOutputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.closed && err_.closed; });
}

std::string LauncherProcess::stdoutText() const {
    std::lock_guard lock(mutex_);
    return out_.text;
}

std::string LauncherProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_.text;
}

std::string LauncherProcess::readTerminalUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    std::string seen;
    const auto giveUp = SteadyClock::now() + timeout;
    while (seen.find(marker) == std::string::npos) {
        pollfd fd{terminalFd_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, milliseconds(giveUp));
        if (ready <= 0) break;
        char chunk[512];
        const auto got = ::read(terminalFd_, chunk, sizeof chunk);
        if (got <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(got));
    }
    return seen;
}

void LauncherProcess::typeOnTerminal(std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(terminalFd_, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::optional<int> LauncherProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (exitStatus_ || pid_ <= 0) return exitStatus_;
    const auto giveUp = SteadyClock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) break;
        if (reaped < 0 && errno != EINTR) return std::nullopt;
        if (SteadyClock::now() >= giveUp) return std::nullopt;
        if (pidFd_ >= 0) {
            pollfd fd{pidFd_, POLLIN, 0};
            ::poll(&fd, 1, milliseconds(giveUp));
        } else {
            // Without pidfd (kernels before 5.3) there is nothing to wait on but time.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
}

void LauncherProcess::signal(int number) {
    if (pid_ > 0 && !exitStatus_) ::kill(pid_, number);
}

void LauncherProcess::terminate() {
    if (pid_ <= 0 || exitStatus_) return;
    ::kill(pid_, SIGTERM);
    if (waitForExit(kTermGrace)) return;
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(60));
}

} // namespace veqtest

} // namespace veq
