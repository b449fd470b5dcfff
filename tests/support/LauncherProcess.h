#pragma once

// veq-tandrel run as a child process, for the launcher tests and the launcher benchmark.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veq {

namespace veqtest {

using Environment = std::map<std::string, std::string>;

// The environment of a machine of its own below `root`: HOME, the XDG folders, the data directory
// and TMPDIR inside it, no session bus (the signing key goes to its file) and a system bus that
// leads nowhere (nothing is advertised on the network). PATH and the sanitizers' options are kept.
Environment scratchEnvironment(const std::filesystem::path& root);

// The built launcher.
std::filesystem::path launcherBinary();
// An absolute path to the program found on PATH; empty when it is not installed.
std::filesystem::path findProgram(const std::string& name);

// A loopback port that was free a moment ago; never the same port twice in one process (0 when none
// could be found).
std::uint16_t freeLoopbackPort();
// True when something accepts a TCP connection on the loopback port.
bool acceptsConnections(std::uint16_t port);

// Holds a loopback port with a listening socket, so that nobody else can listen on it. The port is
// one freeLoopbackPort() picked: once let go, it stays free for this process to bind.
class PortOccupier {
public:
    PortOccupier();
    ~PortOccupier();
    PortOccupier(const PortOccupier&) = delete;
    PortOccupier& operator=(const PortOccupier&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One run of the launcher (or of another program). Its standard output and error are collected; with `terminal` its
// standard input and controlling terminal are a pseudo-terminal that the test plays the user at,
// else standard input is /dev/null. The child is ended (SIGTERM, then SIGKILL) when the object goes.
class LauncherProcess {
public:
    LauncherProcess(const std::vector<std::string>& args, const Environment& environment, bool terminal = false);
    // Another program run the same way, by absolute path: a display server, a tray.
    LauncherProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const Environment& environment);
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard output holds `count` complete lines, or it closes, or time is up; gives
    // what it holds then.
    std::string waitForStdoutLines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until standard error holds `fragment`; true when it does.
    bool waitForStderr(std::string_view fragment, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until both standard output and standard error have closed; true when they have.
    bool waitForOutputEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string stdoutText() const;
    std::string stderrText() const;

    // What the child wrote to its terminal up to the first `marker` (everything read when it never
    // comes within the time).
    std::string readTerminalUntil(std::string_view marker,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void typeOnTerminal(std::string_view text);

    // The exit status, or 128 + the signal; absent when it is still running after the time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // SIGTERM, then SIGKILL when it has not ended within a few seconds; reaps it.
    void terminate();
    void signal(int number);

private:
    void start(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Environment& environment, bool terminal);

    struct Stream {
        int fd = -1;
        std::string text;
        bool closed = false;
        std::thread reader;
    };
    void startReader(Stream& stream);
    void closeStreams();

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int terminalFd_ = -1;
    std::optional<int> exitStatus_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
};

} // namespace veqtest

} // namespace veq
