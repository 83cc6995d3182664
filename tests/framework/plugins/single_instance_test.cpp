// The single-instance socket: hand-over of arguments and working directory,
// and what the running instance refuses.
#include "framework/plugins/single_instance.hpp"
#include "app/shell/fake_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvrin::fw::plugins {
namespace {

struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondStart> starts;

    void add(SecondStart s) {
        std::lock_guard lock(mu);
        starts.push_back(std::move(s));
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return starts.size();
    }
};

struct SingleInstance : ::testing::Test {
    test::TempDir runtime{"halvrin-si"};
    void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
};

// Sends raw bytes as a second start would and waits until the peer closes.
void send_raw(const std::string& path, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    (void)!::write(fd, bytes.data(), bytes.size());
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
}

TEST_F(SingleInstance, SecondStartHandsOverArgumentsAndWorkingDirectory) {
    auto path = instance_socket_path("org.example.dorv");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, (runtime.path() / "org.example.dorv" / "instance.sock").string());
    struct stat st{};
    ASSERT_EQ(::stat((runtime.path() / "org.example.dorv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_FALSE(hand_over(*path, {{"prog"}, "/"}));  // nobody runs yet

    Received got;
    auto listener = InstanceListener::listen(*path, [&](SecondStart s) { got.add(std::move(s)); });
    ASSERT_TRUE(listener.ok()) << listener.error();
    const SecondStart sent{{"/usr/bin/halvrin-dorv", "halvrindorv://mail/1", "--secure-browser=https://a.b/ ü"},
                           "/home/user/dir with space"};
    EXPECT_TRUE(hand_over(*path, sent));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.starts[0].args, sent.args);
    EXPECT_EQ(got.starts[0].cwd, sent.cwd);

    // Oversized or malformed messages get no callback; the listener goes on.
    const std::uint32_t big = kMaxHandOverBytes + 1;
    send_raw(*path, std::string{static_cast<char>(big >> 24), static_cast<char>(big >> 16),
                                static_cast<char>(big >> 8), static_cast<char>(big)});
    send_raw(*path, std::string("\0\0\0\x05", 4) + "[1,2]");
    send_raw(*path, std::string("\0\0\0\x19", 4) + R"({"args":[1],"cwd":"/tmp"})");
    // A whole message followed by a NUL and more is no message either.
    const std::string trailing = std::string(R"({"args":["x"],"cwd":"/tmp"})") + std::string("\0garbage{", 9);
    send_raw(*path, std::string{'\0', '\0', '\0', static_cast<char>(trailing.size())} + trailing);
    EXPECT_TRUE(hand_over(*path, {{"prog"}, "/tmp"}));
    ASSERT_TRUE(got.wait_for(2));
    EXPECT_EQ(got.count(), 2u);
    EXPECT_EQ(got.starts[1].args, std::vector<std::string>{"prog"});

    // A socket left by an instance that ended does not block the next one.
    listener->reset();
    EXPECT_FALSE(hand_over(*path, {{"prog"}, "/"}));
    auto again = InstanceListener::listen(*path, [&](SecondStart s) { got.add(std::move(s)); });
    EXPECT_TRUE(again.ok());
}

// A connection to the socket that sends nothing and stays open.
int connect_idle(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Connections that send nothing do not hold up a real second start: each is
// served on its own, within its own read time-out.
TEST_F(SingleInstance, IdleConnectionsDoNotDelayAHandOver) {
    auto path = instance_socket_path("org.example.dorv");
    ASSERT_TRUE(path.ok()) << path.error();
    Received got;
    auto listener = InstanceListener::listen(*path, [&](SecondStart s) { got.add(std::move(s)); });
    ASSERT_TRUE(listener.ok()) << listener.error();

    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect_idle(*path));
    for (int fd : idle) ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the listener take them

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(hand_over(*path, {{"prog", "halvrindorv://mail/1"}, "/"}, std::chrono::seconds(4)));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(got.starts[0].args, (std::vector<std::string>{"prog", "halvrindorv://mail/1"}));
    for (int fd : idle) ::close(fd);
}

// However many connections are held open, only kMaxConnections are served
// (one thread each) at a time; once they end, a second start gets through.
TEST_F(SingleInstance, ConnectionsServedAtOnceAreBounded) {
    auto path = instance_socket_path("org.example.dorv");
    ASSERT_TRUE(path.ok()) << path.error();
    Received got;
    auto listener = InstanceListener::listen(*path, [&](SecondStart s) { got.add(std::move(s)); });
    ASSERT_TRUE(listener.ok()) << listener.error();
    const std::size_t before = thread_count();

    // Open as many as the listener takes, and then its socket's queue.
    std::vector<int> idle;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (idle.size() < kMaxConnections * 3 && std::chrono::steady_clock::now() < until) {
        int fd = connect_idle(*path);  // refused while the queue is full
        if (fd >= 0) {
            idle.push_back(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_GT(idle.size(), kMaxConnections);
    EXPECT_LT(idle.size(), kMaxConnections * 3);
    EXPECT_LE(thread_count(), before + kMaxConnections);

    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(hand_over(*path, {{"prog"}, "/"}));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.starts[0].args, std::vector<std::string>{"prog"});
}

// Claims made at the same instant from many threads (each its own start):
// exactly one becomes the running instance, every other one hands over to
// it, and the instance receives each of their arguments.
TEST_F(SingleInstance, ClaimsAtTheSameInstantMakeOneInstance) {
    auto path = instance_socket_path("org.example.dorv");
    ASSERT_TRUE(path.ok()) << path.error();
    constexpr int kStarts = 12;
    for (int round = 0; round < 20; ++round) {
        Received got;
        std::atomic<int> arrived{0};
        std::vector<std::optional<Result<Claim>>> claims(kStarts);
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i) {
            starts.emplace_back([&, i] {
                ++arrived;
                while (arrived.load() < kStarts) {
                }
                claims[i].emplace(claim_instance(*path, {{"prog", std::to_string(i)}, "/"},
                                                 [&](SecondStart s) { got.add(std::move(s)); }));
            });
        }
        for (auto& t : starts) t.join();
        int instances = 0, handed_over = 0;
        for (auto& c : claims) {
            ASSERT_TRUE(c && c->ok()) << (c ? c->error() : "");
            ((*c)->handed_over() ? handed_over : instances)++;
        }
        ASSERT_EQ(instances, 1) << "round " << round;
        EXPECT_EQ(handed_over, kStarts - 1);
        EXPECT_TRUE(got.wait_for(kStarts - 1));
    }
}

// Starts released at the same moment: each child process sets the plug-in
// up as a start of the program does and reports "I" once it runs as the
// instance; a start that hands over ends with exit code 0. However the
// starts' steps interleave, exactly one becomes the running instance and
// every other one reaches it.
TEST_F(SingleInstance, StartsAtTheSameMomentEndWithOneInstance) {
    constexpr int kStarts = 8;
    for (int round = 0; round < 3; ++round) {
        int go[2], report[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(report), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kStarts; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                ::close(report[0]);
                char c;
                if (::read(go[0], &c, 1) != 0) ::_exit(4);  // the parent closes it: all go at once
                app::shell::test::FakeApp app;
                auto plugin = single_instance_plugin("org.example.race", {"prog", std::to_string(i)},
                                                     [](AppHandle&, const std::vector<std::string>&, std::string_view) {});
                if (!plugin.setup(app)) ::_exit(3);
                (void)!::write(report[1], "I", 1);
                ::pause();
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(report[1]);
        ::close(go[1]);

        int handed_over = 0, other = 0;
        std::vector<pid_t> running;
        for (pid_t pid : children) {
            int status = 0;
            // The instance never ends by itself; every other start does.
            for (int tries = 0; tries < 300; ++tries) {
                if (::waitpid(pid, &status, WNOHANG) == pid) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                status = -1;
            }
            if (status == -1) {
                running.push_back(pid);
            } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++handed_over;
            } else {
                ++other;
            }
        }
        std::string reports;
        char buf[64];
        pollfd p{report[0], POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            auto n = ::read(report[0], buf, sizeof buf);
            if (n <= 0) break;
            reports.append(buf, static_cast<std::size_t>(n));
        }
        ::close(report[0]);
        for (pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ASSERT_EQ(running.size(), 1u) << "round " << round;
        EXPECT_EQ(reports, "I") << "round " << round;
        EXPECT_EQ(handed_over, kStarts - 1) << "round " << round;
        EXPECT_EQ(other, 0);
        std::filesystem::remove(runtime.path() / "org.example.race" / "instance.sock");
    }
}

TEST_F(SingleInstance, FolderOpenToOthersIsRefused) {
    auto dir = runtime.path() / "org.example.open";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto path = instance_socket_path("org.example.open");
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().find("not a private folder"), std::string::npos) << path.error();
}

TEST_F(SingleInstance, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto path = instance_socket_path("org.example.dorv");
    ASSERT_TRUE(path.ok());
    Received got;
    auto listener = InstanceListener::listen(*path, [&](SecondStart s) { got.add(std::move(s)); });
    ASSERT_TRUE(listener.ok());
    // Let the other user reach the socket at all, so the peer check is what refuses.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((runtime.path() / "org.example.dorv").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path->c_str(), 0777), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(hand_over(*path, {{"prog", "halvrindorv://x"}, "/"}, std::chrono::seconds(5)) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // it connected ...
    EXPECT_TRUE(hand_over(*path, {{"mine"}, "/"}));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.count(), 1u);  // ... but only this user's start arrived
    EXPECT_EQ(got.starts[0].args, std::vector<std::string>{"mine"});
}

}  // namespace
}  // namespace halvrin::fw::plugins
