#pragma once

#include "VEQTandrel/platform/CancelSignal.h"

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
// It runs in a process group of its own so that a deadline, an output overflow or a cancellation
// kills everything it started; the child is always reaped before run() returns.
class ChildProcess {
public:
    struct Options {
        std::filesystem::path executable;                             // must be absolute
        std::vector<std::string> arguments;                           // argv[1...]; argv[0] is the executable's path
        std::vector<std::pair<std::string, std::string>> environment; // added to, or replacing, ours
        std::size_t maxOutputBytes = 0;                               // more than this kills the child
        std::chrono::milliseconds timeLimit{0};                       // from the start to the reaping
        // Once it fires the child is killed (or not started); it must outlive the run.
        const CancelSignal* cancel = nullptr;
    };

    enum class End { exited, signalled, timedOut, outputTooLarge, cancelled, notStarted };

    struct Result {
        End end = End::notStarted;
        int status = -1;    // the exit status when exited, the signal number when signalled
        std::string output; // what was read before the end; complete only when exited
        bool succeeded() const { return end == End::exited && status == 0; }
    };

    static Result run(const Options& options);

    // Kills every child that a run() is waiting for, each with everything it started, and makes
    // every later run() start nothing. For a process on its way out, which leaves no child behind
    // to run on without a time limit: children sit in process groups of their own, which a signal
    // from the terminal never reaches.
    static void endAll();
};

} // namespace platform

} // namespace veq
