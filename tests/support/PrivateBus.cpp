/*
 * Writes a bus configuration into the given directory, starts dbus-daemon with it and reads the
 * bus address from the daemon's standard output through a pipe. The constructor returns only once
 * that address has arrived, so clients can connect straight away. The destructor ends the daemon
 * and reaps it.
 */
#include "support/PrivateBus.h"

#include "support/TestSupport.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

extern char** environ;

namespace veq {

namespace veqtest {

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" +
                          (dir / "bus").string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                          "<allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string configArg = "--config-file=" + config.string();
    // Without forking, the daemon stays the process that pid_ names, so the destructor signals and
    // waits for the right one.
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--print-address=1", nullptr};
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    // The parent's write end is closed as well; otherwise the read loop would never see end of
    // file if the daemon exited without printing.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start dbus-daemon");
    }
    // The daemon prints its address once it listens.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        address_ += c;
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    // kill() takes zero and negative numbers as groups of processes, so they must not reach it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace veqtest

} // namespace veq
