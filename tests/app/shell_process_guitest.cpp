// The real program under the test display and session bus: one instance,
// second starts, start switches, the start line, the tray on the bus, what
// a quit from the tray leaves for the next start.
#include "support/private_display.hpp"
#include "support/processes.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status, …) would clash with the headers above.
#include <gdk/gdkx.h>

extern char** environ;

namespace halvrin::app {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv";
constexpr auto kLong = 60s;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

using test::eventually;
std::string run_output(const std::string& command) { return test::command_output(command); }

// A top-level window of the X display: its title and its window id.
struct TopWindow {
    std::string title;
    std::string id;
};

// The top-level windows that process `pid` owns.
std::vector<TopWindow> windows_of(pid_t pid) {
    std::vector<TopWindow> out;
    std::istringstream tree(run_output("xwininfo -root -children 2>/dev/null"));
    std::string line;
    while (std::getline(tree, line)) {
        auto q1 = line.find('"');
        auto q2 = line.find("\":", q1 + 1);
        auto id = line.find("0x");
        if (q1 == std::string::npos || q2 == std::string::npos || id == std::string::npos) continue;
        auto wid = line.substr(id, line.find(' ', id) - id);
        auto owner = run_output("xprop -id " + wid + " _NET_WM_PID 2>/dev/null");
        if (owner.find("= " + std::to_string(pid) + "\n") == std::string::npos) continue;
        out.push_back({line.substr(q1 + 1, q2 - q1 - 1), wid});
    }
    return out;
}

// Titles of the top-level windows of process `pid` that are mapped and viewable.
std::vector<std::string> viewable_titles(pid_t pid) {
    std::vector<std::string> titles;
    for (const auto& w : windows_of(pid)) {
        if (run_output("xwininfo -id " + w.id + " 2>/dev/null").find("IsViewable") != std::string::npos) {
            titles.push_back(w.title);
        }
    }
    return titles;
}

bool has_viewable(pid_t pid, const std::string& title) {
    for (const auto& t : viewable_titles(pid)) {
        if (t == title) return true;
    }
    return false;
}

// A stand-in web proxy on loopback: records the first line of every
// connection (a CONNECT for https pages) and closes it.
struct RecordingProxy {
    int fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::mutex mu;
    std::vector<std::string> lines;
    std::atomic<bool> stop{false};

    RecordingProxy() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                std::string line;
                char ch;
                pollfd q{c, POLLIN, 0};
                while (line.size() < 4096 && ::poll(&q, 1, 5000) > 0 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
                ::close(c);
                std::lock_guard lock(mu);
                lines.push_back(line);
            }
        });
    }
    ~RecordingProxy() {
        stop = true;
        thread.join();
        ::close(fd);
    }
    bool saw(const std::string& prefix) {
        std::lock_guard lock(mu);
        for (const auto& l : lines) {
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

// Each test gets its own home, data, config and runtime folders.
struct Process : ::testing::Test {
    test::TempDir home{"halvrin-process"};
    std::map<std::string, std::string> env;
    std::vector<pid_t> started;

    void SetUp() override {
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const char* d : {"data", "config", "run"}) std::filesystem::create_directories(home.path() / d);
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
        env["HOME"] = home.path();
        env["XDG_DATA_HOME"] = home.path() / "data";
        env["XDG_CONFIG_HOME"] = home.path() / "config";
        env["XDG_RUNTIME_DIR"] = home.path() / "run";
        env.erase("HALVRIN_LOG");
        env.erase("HALVRIN_DORV_BASE_DOMAIN");
        // Web pages outside the program go to a closed loopback port, never out.
        env["https_proxy"] = env["http_proxy"] = "http://127.0.0.1:9";
        env["no_proxy"] = "";
    }

    void TearDown() override {
        for (pid_t p : started) {
            ::kill(p, SIGTERM);
            int status;
            ::waitpid(p, &status, 0);
        }
    }

    pid_t start(const std::vector<std::string>& args, const std::string& log, bool keep = true) {
        std::vector<std::string> envs;
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = kBinary;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string path = (home.path() / log).string();
        posix_spawn_file_actions_addopen(&fa, 2, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        if (keep) started.push_back(pid);
        return pid;
    }

    // Forgets a process that ended by itself.
    void ended(pid_t pid) { started.erase(std::remove(started.begin(), started.end(), pid), started.end()); }

    // The exit code, or nullopt when it did not end in time.
    static std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = kLong) {
        int status = 0;
        bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!done || !WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

    std::string log(const std::string& name) { return slurp(home.path() / name); }
    bool tray_ready() {
        return std::filesystem::exists(home.path() / "run" / "org.example.dorv" / "tray-1.png") ||
               !run_output("ls " + (home.path() / "run").string() + "/*/tray-1.png 2>/dev/null").empty();
    }
};

const std::string kStartLine = "INFO  halvrin_desktop_lib] Halvrin.Dorv v1.6.15 gestartet (Desktop)";

TEST_F(Process, SecondStartHandsItsLinkToTheFirst) {
    env["HALVRIN_LOG"] = "info";
    pid_t first = start({}, "first.log");
    ASSERT_TRUE(eventually([&] { return log("first.log").find(kStartLine) != std::string::npos; })) << log("first.log");
    ASSERT_TRUE(eventually([&] { return has_viewable(first, "Halvrin.Dorv"); }));

    pid_t second = start({"halvrindorv://mail/message/42"}, "second.log", false);
    EXPECT_EQ(wait_exit(second), 0);
    // Both routes of a lone link reach the running instance.
    const std::string line = R"(deep-link: view=Some("mail") entity=Some("message")/Some("42"))";
    ASSERT_TRUE(eventually([&] { return count(log("first.log"), line) == 2; })) << log("first.log");
    // The second process set nothing up: no start line, no tray of its own.
    EXPECT_EQ(log("second.log").find("gestartet"), std::string::npos) << log("second.log");
    EXPECT_EQ(count(log("first.log"), "gestartet"), 1u);
}

TEST_F(Process, MinimizedStartKeepsMainHiddenUntilASecondStart) {
    pid_t first = start({"--minimized"}, "first.log");
    ASSERT_TRUE(eventually([&] { return tray_ready(); }));
    // The switch only counts in its exact form; a second start brings "main" back.
    pid_t second = start({}, "second.log", false);
    EXPECT_EQ(wait_exit(second), 0);
    ASSERT_TRUE(eventually([&] { return has_viewable(first, "Halvrin.Dorv"); }));
    // Without the log variable the start line is not written.
    EXPECT_EQ(log("first.log").find("gestartet"), std::string::npos) << log("first.log");
}

TEST_F(Process, MinimizedMainIsNotShown) {
    env["HALVRIN_LOG"] = "info";
    pid_t first = start({"--minimized"}, "first.log");
    ASSERT_TRUE(eventually([&] { return log("first.log").find(kStartLine) != std::string::npos; }))
        << log("first.log");
    // A round trip through the first instance's main loop, then look again.
    pid_t second = start({"--secure-browser="}, "second.log", false);
    EXPECT_EQ(wait_exit(second), 0);
    ASSERT_TRUE(eventually([&] {
        return log("first.log").find("second instance --secure-browser: Adresse abgelehnt: leere Adresse") !=
               std::string::npos;
    }));
    auto titles = viewable_titles(first);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Halvrin.Dorv"), 0);
}

TEST_F(Process, SecureBrowserSwitchOpensThePortalWindow) {
    env["HALVRIN_LOG"] = "info";
    env["HALVRIN_DORV_BASE_DOMAIN"] = "example.org";
    RecordingProxy proxy;
    env["https_proxy"] = env["http_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port);
    pid_t first = start({"--secure-browser=https://intranet.example.org/a?b=c"}, "first.log");
    ASSERT_TRUE(eventually([&] { return log("first.log").find(kStartLine) != std::string::npos; }))
        << log("first.log");
    ASSERT_TRUE(eventually([&] { return has_viewable(first, "Sicherer Browser – Halvrin"); }));
    // The window loads the portal (its address's fragment never leaves the program).
    ASSERT_TRUE(eventually([&] { return proxy.saw("CONNECT dorv.example.org:443 "); }));
    EXPECT_FALSE(proxy.saw("CONNECT intranet.example.org"));

    // A refused address in a second start is a warning; no window changes.
    pid_t second = start({"--secure-browser=ftp://x"}, "second.log", false);
    EXPECT_EQ(wait_exit(second), 0);
    ASSERT_TRUE(eventually([&] {
        return log("first.log").find("second instance --secure-browser: Adresse abgelehnt: nur http(s)-Adressen") !=
               std::string::npos;
    })) << log("first.log");
}

TEST_F(Process, RefusedSecureBrowserAddressAtStart) {
    env["HALVRIN_LOG"] = "info";
    pid_t first = start({"--secure-browser=ftp://files.example.org/"}, "first.log");
    ASSERT_TRUE(eventually([&] { return log("first.log").find(kStartLine) != std::string::npos; }))
        << log("first.log");
    EXPECT_NE(log("first.log").find("--secure-browser: Adresse abgelehnt: nur http(s)-Adressen"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return has_viewable(first, "Halvrin.Dorv"); }));
    EXPECT_FALSE(has_viewable(first, "Sicherer Browser – Halvrin"));
}

// Geometry of a top-level window of `pid` with this title: "WxH".
std::string window_size(pid_t pid, const std::string& title) {
    for (const auto& w : windows_of(pid)) {
        if (w.title != title) continue;
        auto info = run_output("xwininfo -id " + w.id + " 2>/dev/null");
        auto wi = info.find("Width: "), h = info.find("Height: ");
        if (wi == std::string::npos || h == std::string::npos) continue;
        return info.substr(wi + 7, info.find('\n', wi) - wi - 7) + "x" + info.substr(h + 8, info.find('\n', h) - h - 8);
    }
    return "";
}

TEST_F(Process, SavedWindowStateIsPutBack) {
    auto data = home.path() / "data";
    // The state file lives in the application's data folder, whatever its name.
    env["HALVRIN_LOG"] = "info";
    pid_t probe = start({}, "probe.log");
    ASSERT_TRUE(eventually([&] { return log("probe.log").find(kStartLine) != std::string::npos; }))
        << log("probe.log");
    std::filesystem::path app_dir;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
        if (e.is_directory() && e.path().filename() != "applications") {
            app_dir = e.path();
        }
    }
    ASSERT_FALSE(app_dir.empty());
    ::kill(probe, SIGTERM);
    Process::wait_exit(probe);
    started.clear();

    std::ofstream(app_dir / ".window-state.json")
        << R"({"main": {"width": 900, "height": 640, "x": 30, "y": 40, "maximized": false, "visible": true,)"
        << R"( "decorated": true, "fullscreen": false}})";
    pid_t first = start({}, "first.log");
    ASSERT_TRUE(eventually([&] { return log("first.log").find(kStartLine) != std::string::npos; }))
        << log("first.log");
    ASSERT_TRUE(eventually([&] { return window_size(first, "Halvrin.Dorv") == "900x640"; }))
        << window_size(first, "Halvrin.Dorv");
}

// A connection of the test's own to the private bus, where the tray host
// reads the program's tray icon.
GDBusConnection* connect_to(const test::PrivateSessionBus& bus) {
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) ADD_FAILURE() << (error ? error->message : "no connection to the test's bus");
    if (error) g_error_free(error);
    return conn;
}

// "Minimieren" hides "main" to the tray and "Beenden" ends the program: the
// next plain start still shows "main" (saved state never hides it).
TEST_F(Process, StartAfterMinimizeAndQuitShowsMain) {
    test::PrivateSessionBus bus;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["HALVRIN_LOG"] = "info";
    GDBusConnection* conn = connect_to(bus);
    ASSERT_NE(conn, nullptr);
    {
        test::TrayHost host(conn);
        pid_t first = start({}, "first.log");
        ASSERT_TRUE(eventually([&] { return has_viewable(first, "Halvrin.Dorv"); }));
        ASSERT_TRUE(eventually([&] { return host.item().has_value(); }));
        auto call = test::direct_tray_call(conn, host.item()->name);
        auto menu = test::tray_property(call, host.item()->path, "Menu");
        ASSERT_FALSE(menu.empty());
        ASSERT_TRUE(test::tray_click(call, menu, "Minimieren"));
        ASSERT_TRUE(eventually([&] { return !has_viewable(first, "Halvrin.Dorv"); }));
        (void)test::tray_click(call, menu, "Beenden");  // the program may end before it answers
        EXPECT_EQ(wait_exit(first), 0);
        ended(first);
    }

    pid_t second = start({}, "second.log");
    // The start line comes after the saved state was put back.
    ASSERT_TRUE(eventually([&] { return log("second.log").find(kStartLine) != std::string::npos; }))
        << log("second.log");
    ASSERT_TRUE(eventually([&] { return has_viewable(second, "Halvrin.Dorv"); }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(has_viewable(second, "Halvrin.Dorv"));
    g_object_unref(conn);
}

// On a display with a window manager: "main" moved and maximised, hidden to
// the tray, the program ended from the tray; the next start shows it in the
// same place and maximised. Then unmaximised and moved: the same again.
TEST_F(Process, HiddenMainKeepsItsPlaceAndMaximisedStateAcrossAQuit) {
    // A display of the test's own: the window manager touches no other test's windows.
    test::PrivateDisplay display(/*window_manager=*/true);
    env["DISPLAY"] = display.name();
    test::PrivateSessionBus bus;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    GDBusConnection* conn = connect_to(bus);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The test acts on the program's window as a person does through the
    // window manager: moving it, maximising it.
    GdkDisplay* screen = gdk_display_open(display.name().c_str());
    ASSERT_NE(screen, nullptr);
    auto act = [&](const std::string& window, const std::function<void(GdkWindow*)>& what) {
        GdkWindow* w = gdk_x11_window_foreign_new_for_display(screen, std::stoul(window, nullptr, 16));
        ASSERT_NE(w, nullptr);
        what(w);
        gdk_display_flush(screen);
        g_object_unref(w);
    };
    using Geometry = test::PrivateDisplay::Geometry;
    auto geometry = [&](const std::string& window) { return display.geometry(window).value_or(Geometry{}); };
    auto text = [](const Geometry& g) {
        return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
               std::to_string(g.height) + (g.maximized ? " maximised" : "");
    };

    test::TrayHost host(conn);
    std::string last_item;
    // Starts the program and waits for "main"; its window.
    auto start_main = [&](const std::string& log_name, pid_t& pid) {
        pid = start({}, log_name);
        std::string window;
        EXPECT_TRUE(eventually([&] {
            auto c = display.client(pid, "Halvrin.Dorv");
            if (c) window = *c;
            return c.has_value();
        })) << log(log_name);
        return window;
    };
    // "Minimieren", then "Beenden" from the tray; the program ends with 0.
    auto hide_and_quit = [&](pid_t pid, const std::string& window) {
        // The program reads what the window system reported before it is hidden.
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(eventually([&] { return host.item() && host.item()->name != last_item; }));
        last_item = host.item()->name;
        auto call = test::direct_tray_call(conn, last_item);
        auto menu = test::tray_property(call, host.item()->path, "Menu");
        ASSERT_FALSE(menu.empty());
        ASSERT_TRUE(test::tray_click(call, menu, "Minimieren"));
        ASSERT_TRUE(eventually([&] { return !display.geometry(window); }));
        (void)test::tray_click(call, menu, "Beenden");  // the program may end before it answers
        EXPECT_EQ(wait_exit(pid), 0);
        ended(pid);
    };

    pid_t first = -1;
    const std::string w1 = start_main("first.log", first);
    ASSERT_FALSE(w1.empty());
    act(w1, [](GdkWindow* w) { gdk_window_move(w, 150, 110); });
    ASSERT_TRUE(eventually([&] { return geometry(w1).x >= 150 && geometry(w1).y >= 110; })) << text(geometry(w1));
    act(w1, [](GdkWindow* w) { gdk_window_maximize(w); });
    ASSERT_TRUE(eventually([&] { return geometry(w1).maximized; }));
    const Geometry maximised = geometry(w1);
    hide_and_quit(first, w1);

    // The next start shows "main" as it was when it was hidden.
    auto start_expecting = [&](const std::string& log_name, pid_t& pid, const Geometry& expected) {
        const std::string window = start_main(log_name, pid);
        EXPECT_TRUE(eventually([&] { return geometry(window) == expected; }, 30s))
            << text(geometry(window)) << " instead of " << text(expected);
        return window;
    };

    pid_t second = -1;
    const std::string w2 = start_expecting("second.log", second, maximised);
    ASSERT_FALSE(w2.empty());
    act(w2, [](GdkWindow* w) { gdk_window_unmaximize(w); });
    ASSERT_TRUE(eventually([&] { return !geometry(w2).maximized; }));
    act(w2, [](GdkWindow* w) { gdk_window_move_resize(w, 260, 190, 900, 640); });
    ASSERT_TRUE(eventually([&] { return geometry(w2).width == 900 && geometry(w2).x >= 260; })) << text(geometry(w2));
    const Geometry moved = geometry(w2);
    hide_and_quit(second, w2);

    pid_t third = -1;
    ASSERT_FALSE(start_expecting("third.log", third, moved).empty());
    ::kill(third, SIGTERM);
    (void)wait_exit(third);
    ended(third);
    gdk_display_close(screen);
    g_object_unref(conn);
}

// Both start windows come up without a CRITICAL line: the hub's web view,
// related to the main window's, sets nothing WebKit refuses beside it.
TEST_F(Process, AStartPrintsNoCriticalLine) {
    env["HALVRIN_LOG"] = "info";
    pid_t first = start({}, "first.log");
    ASSERT_TRUE(eventually([&] { return log("first.log").find(kStartLine) != std::string::npos; }))
        << log("first.log");
    ASSERT_TRUE(eventually([&] { return has_viewable(first, "Halvrin.Dorv"); }));
    EXPECT_EQ(log("first.log").find("CRITICAL"), std::string::npos) << log("first.log");
}

// Starts made at the same moment end with one running program: every other
// one hands its arguments over and ends with exit code 0.
TEST_F(Process, StartsAtTheSameMomentEndWithOneInstance) {
    env["HALVRIN_LOG"] = "info";
    constexpr int kStarts = 4;
    std::vector<pid_t> pids;
    for (int i = 0; i < kStarts; ++i) pids.push_back(start({}, "start" + std::to_string(i) + ".log"));
    std::map<pid_t, int> exits;
    ASSERT_TRUE(eventually([&] {
        for (pid_t p : pids) {
            int status = 0;
            if (!exits.contains(p) && ::waitpid(p, &status, WNOHANG) == p) {
                exits[p] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                ended(p);
            }
        }
        return exits.size() + 1 >= pids.size();
    }));
    // The one left runs on, shows "main" and wrote the only start line.
    std::this_thread::sleep_for(2s);
    std::vector<pid_t> alive;
    for (pid_t p : pids) {
        if (!exits.contains(p) && ::waitpid(p, nullptr, WNOHANG) == 0) alive.push_back(p);
    }
    ASSERT_EQ(alive.size(), 1u);
    for (const auto& [p, code] : exits) EXPECT_EQ(code, 0);
    ASSERT_TRUE(eventually([&] { return has_viewable(alive[0], "Halvrin.Dorv"); }));
    std::size_t lines = 0;
    for (int i = 0; i < kStarts; ++i) lines += count(log("start" + std::to_string(i) + ".log"), "gestartet");
    EXPECT_EQ(lines, 1u);
}

// The tray icon's image is written only into the program's private folder:
// with no runtime folder, or one open to others, it goes to the data folder,
// never into the temporary folder.
TEST_F(Process, TrayImageNeverGoesToTheTemporaryFolder) {
    const auto tmp = home.path() / "tmp";
    const auto data = home.path() / "data" / "example.halvrin.dorv";
    std::filesystem::create_directories(tmp);
    env["TMPDIR"] = tmp;
    env["HALVRIN_LOG"] = "info";
    auto pngs_under = [](const std::filesystem::path& dir) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().starts_with("tray-")) found.push_back(it->path());
        }
        return found;
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"no runtime folder", [&] { env.erase("XDG_RUNTIME_DIR"); }},
        {"runtime folder open to others",
         [&] {
             env["XDG_RUNTIME_DIR"] = home.path() / "run";
             std::filesystem::create_directories(home.path() / "run" / "example.halvrin.dorv");
             std::filesystem::permissions(home.path() / "run" / "example.halvrin.dorv", std::filesystem::perms(0755));
         }},
    };
    for (const auto& [what, arrange] : cases) {
        arrange();
        for (const auto& f : pngs_under(data)) std::filesystem::remove(f);
        pid_t p = start({}, "tray.log");
        ASSERT_TRUE(eventually([&] { return log("tray.log").find(kStartLine) != std::string::npos; }))
            << what << ": " << log("tray.log");
        EXPECT_EQ(pngs_under(tmp), std::vector<std::string>{}) << what;
        EXPECT_EQ(pngs_under(data).size(), 1u) << what;
        ::kill(p, SIGTERM);
        (void)wait_exit(p);
        ended(p);
    }
}

}  // namespace
}  // namespace halvrin::app
