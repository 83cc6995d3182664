/*
 * Starts an Xvfb server on a display number of its own choosing, optionally with openbox on it,
 * and inspects the windows there. The constructor returns only once the server has reported its
 * number and, if asked for, openbox manages the display; a failure on the way aborts the test
 * program. The queries run xprop and xwininfo against name_ and pick values out of their text.
 * client() gives the window id that geometry() takes.
 */
#include "private_display.hpp"

#include "processes.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace halvrin::test {
namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "private display: %s\n", what.c_str());
    std::abort();
}

void stop(pid_t pid) {
    // kill() treats 0 and negative values as process groups, so only a real pid may pass. The wait
    // below reaps the child and starts again when a signal interrupts it.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The number after `label` in `text` ("Width: 1280" → 1280).
std::optional<int> number_after(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    try {
        // stoi skips the blanks after the label, accepts a minus sign and stops at the first other
        // character. It throws when no number follows or the number is too large for an int.
        return std::stoi(text.substr(at + label.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

PrivateDisplay::PrivateDisplay(bool window_manager) {
    // Xvfb writes the display number it took to the descriptor -displayfd names.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    // Moves the write end to 10 or above, so it can't already be descriptor 3. A dup2 from 3 onto
    // itself could leave close-on-exec set, and Xvfb would start without it; a copy made from
    // another number has the flag cleared.
    const int writer = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
    ::close(out[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, writer, 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string server_log = (dir_.path() / "xvfb.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<const char*> server_argv{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                         nullptr};
    int rc = ::posix_spawnp(&server_, server_argv[0], &fa, nullptr, const_cast<char**>(server_argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(writer);
    if (rc != 0) die("cannot start Xvfb (package xvfb)");
    std::string number;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    // Xvfb ends the number with a newline: "99\n" gives the name ":99". The 30 seconds apply to
    // each byte. The parent has closed its write end, so read() returns 0 if Xvfb exits early.
    while (number.empty() || number.back() != '\n') {
        if (::poll(&p, 1, 30000) <= 0) die("no display number from Xvfb");
        if (::read(out[0], &c, 1) <= 0) die("Xvfb ended before it took a display; see " + server_log);
        number.push_back(c);
    }
    ::close(out[0]);
    number.pop_back();
    name_ = ":" + number;
    if (!window_manager) return;

    // openbox keeps its own files in the folder of this display.
    auto replaced = [](const std::string& kv) {
        for (const char* name : {"DISPLAY=", "HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME="}) {
            // Matches only at the start and with the "=", so "WAYLAND_DISPLAY=" is kept. Dropping
            // the old entries leaves one value for each name once the new ones are added.
            if (kv.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!replaced(*e)) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + name_);
    env.push_back("HOME=" + dir_.path().string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir_.path() / "cache").string());
    env.push_back("XDG_DATA_HOME=" + (dir_.path() / "data").string());
    std::vector<char*> envp;
    // These pointers reach into the strings of env, which must not change until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string manager_log = (dir_.path() / "openbox.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, manager_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<const char*> manager_argv{"openbox", "--sm-disable", nullptr};
    rc = ::posix_spawnp(&manager_, manager_argv[0], &fa, nullptr, const_cast<char**>(manager_argv.data()), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start openbox (package openbox)");
    // A window manager sets this root property once it has taken over. Waiting for it means that
    // client() can rely on the window list openbox maintains.
    if (!eventually([&] { return output("-root _NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos; },
                    std::chrono::seconds(30))) {
        die("openbox does not manage the display; see " + manager_log);
    }
}

PrivateDisplay::~PrivateDisplay() {
    // openbox is a client of Xvfb, so it has to be gone before its server stops.
    stop(manager_);
    stop(server_);
}

std::string PrivateDisplay::output(const std::string& args) const {
    return command_output("xprop -display " + name_ + " " + args + " 2>/dev/null");
}

std::optional<std::string> PrivateDisplay::client(pid_t pid, const std::string& title) const {
    const std::string list = output("-root _NET_CLIENT_LIST");
    const auto hash = list.find('#');
    if (hash == std::string::npos) return std::nullopt;
    // "# 0x800003, 0xa00007" is split at the commas and trimmed to "0x800003" and "0xa00007".
    std::istringstream ids(list.substr(hash + 1));
    std::string id;
    while (std::getline(ids, id, ',')) {
        id.erase(0, id.find_first_not_of(" \n"));
        id.erase(id.find_last_not_of(" \n") + 1);
        const std::string props = output("-id " + id + " _NET_WM_PID _NET_WM_NAME");
        // The "= " and the newline make the pid match whole: 12 matches neither 123 nor 312. The
        // quotes do the same for the title, and one window must satisfy both.
        if (props.find("= " + std::to_string(pid) + "\n") != std::string::npos &&
            props.find("= \"" + title + "\"") != std::string::npos) {
            return id;
        }
    }
    return std::nullopt;
}

std::optional<PrivateDisplay::Geometry> PrivateDisplay::geometry(const std::string& window) const {
    const std::string info = command_output("xwininfo -display " + name_ + " -id " + window + " 2>/dev/null");
    // A window that is gone or not mapped has no geometry here.
    if (info.find("IsViewable") == std::string::npos) return std::nullopt;
    auto x = number_after(info, "Absolute upper-left X:");
    auto y = number_after(info, "Absolute upper-left Y:");
    auto w = number_after(info, "Width:");
    auto h = number_after(info, "Height:");
    if (!x || !y || !w || !h) return std::nullopt;
    const std::string state = output("-id " + window + " _NET_WM_STATE");
    // Maximized in one direction only does not count.
    const bool maximized = state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
                           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    return Geometry{*x, *y, *w, *h, maximized};
}

}  // namespace halvrin::test
