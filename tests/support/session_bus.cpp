/*
 * Runs a dbus-daemon as a child process for as long as the object lives. The constructor writes a
 * bus configuration into the temp folder, spawns the daemon with its standard output on a pipe and
 * takes the first line it prints as the bus address. A failure on the way ends the process through
 * die, so an object that exists has a daemon that reported its address.
 */
#include "session_bus.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace halvrin::test {
namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "private session bus: %s\n", what.c_str());
    std::abort();
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    const auto config = dir_.path() / "bus.conf";
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before the daemon is started.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.path().string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the copy made by dup2 below lacks the
    // flag and stays open as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Its complaints (such as a file limit it may not raise) go to a log, not into the test's output.
    const std::string log = (dir_.path() / "bus.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string config_arg = "--config-file=" + config.string();
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    const int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    // The parent gives up its write end next: while it held one, read could not report end of file
    // if the daemon died.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) die("cannot start dbus-daemon (package dbus)");

    // The daemon prints its address once it listens.
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
        // The ten seconds apply to each byte, not to the whole line.
        if (::poll(&p, 1, 10000) <= 0) die("no address from dbus-daemon");
        const ssize_t n = ::read(out[0], &c, 1);
        if (n <= 0) die("dbus-daemon ended before it printed its address; see " + log);
        line.push_back(c);
    }
    ::close(out[0]);
    line.pop_back();
    address_ = line;
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child so that no zombie stays, and has it gone before dir_ removes the folder.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void PrivateSessionBus::make_session_bus() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

}  // namespace halvrin::test
