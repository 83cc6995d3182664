// The single-instance socket: hand-over of arguments and working directory,
// and what the running instance refuses.
#include "framework/plugins/single_instance.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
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
