#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace veq {

namespace platform {

// Runs one outside program to completion and hands back what it wrote to standard output. The
// program is started by absolute path with an argument vector (never through a shell), sees
// /dev/null as standard input and standard error, and inherits no descriptor beyond those three.
// It runs in a process group of its own so that a deadline or an output overflow kills everything
// it started; the child is always reaped before run() returns.
class ChildProcess {
public:
    struct Options {
        std::filesystem::path executable;                             // must be absolute
        std::vector<std::string> arguments;                           // argv[1...]; argv[0] is the executable's path
        std::vector<std::pair<std::string, std::string>> environment; // added to, or replacing, ours
        std::size_t maxOutputBytes = 0;                               // more than this kills the child
        std::chrono::milliseconds timeLimit{0};                       // from the start to the reaping
    };

    enum class End { exited, signalled, timedOut, outputTooLarge, notStarted };

    struct Result {
        End end = End::notStarted;
        int status = -1;    // the exit status when exited, the signal number when signalled
        std::string output; // what was read before the end; complete only when exited
        bool succeeded() const { return end == End::exited && status == 0; }
    };

    static Result run(const Options& options);
};

} // namespace platform

} // namespace veq
