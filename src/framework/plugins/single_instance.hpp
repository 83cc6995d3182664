// One running instance per user: the process that holds the lock file
// "instance.lock" in a private folder of $XDG_RUNTIME_DIR listens on a Unix
// socket beside it; a later start hands its arguments and working directory
// to it and ends.
//
// The socket accepts only connections of the same user (peer credentials)
// and messages of bounded size; the folder must be ours with mode 0700.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvrin::fw::plugins {

struct SecondStart {
    std::vector<std::string> args;  // the second process's arguments, program path first
    std::string cwd;
};

// Largest hand-over message accepted (arguments and working directory).
inline constexpr std::size_t kMaxHandOverBytes = 1024 * 1024;
// Connections served at the same time; more wait until one ends.
inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::chrono::seconds kHandOverTimeout{10};

// "$XDG_RUNTIME_DIR/{identifier}/instance.sock" (or a private folder under
// the temp folder when there is no runtime folder); creates the folder with
// mode 0700 and refuses one that is not ours or is open to others.
Result<std::string> instance_socket_path(std::string_view identifier);

// True when a running instance took the connection (the hand-over was tried,
// whether or not it completed in time); false when none runs.
bool hand_over(const std::string& socket_path, const SecondStart& start,
               std::chrono::milliseconds timeout = kHandOverTimeout);

// Listens for second starts. Each connection is served on a thread of its
// own, at most kMaxConnections at once, so `on_start` may run on several
// threads at the same time.
class InstanceListener {
public:
    using Callback = std::function<void(SecondStart)>;
    // Fails when the socket cannot be bound (another instance listens).
    static Result<std::unique_ptr<InstanceListener>> listen(const std::string& socket_path, Callback on_start);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    InstanceListener(int fd, int wake_read, int wake_write, int done_read, int done_write, std::string path,
                     Callback cb);
    void loop();
    void serve(int client);

    int fd_;
    int wake_read_;
    int wake_write_;
    int done_read_;   // a connection ended: the accept loop may take the next
    int done_write_;
    std::string path_;
    Callback cb_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t active_ = 0;  // connections being served
};

// This process as the running instance: it listens for second starts until
// this goes away.
class RunningInstance {
public:
    RunningInstance(std::unique_ptr<InstanceListener> listener, int lock_fd);
    // Stops listening and removes the socket, then lets the next start take over.
    ~RunningInstance();
    RunningInstance(const RunningInstance&) = delete;
    RunningInstance& operator=(const RunningInstance&) = delete;

private:
    std::unique_ptr<InstanceListener> listener_;
    int lock_fd_;
};

// What a start found: a running instance took its arguments (`instance` is
// empty), or this process is the running instance now.
struct Claim {
    std::unique_ptr<RunningInstance> instance;
    bool handed_over() const { return !instance; }
};

// Becomes the running instance for `socket_path`, or hands `start` over to
// the one that runs. An exclusive lock on "instance.lock" beside the socket
// decides, so of starts made at the same moment exactly one listens and
// every other one hands over to it. Fails when the lock's holder does not
// listen within `timeout`.
Result<Claim> claim_instance(const std::string& socket_path, const SecondStart& start,
                             InstanceListener::Callback on_start, std::chrono::milliseconds timeout = kHandOverTimeout);

// The plug-in "single-instance": on set-up, hands a second start over and
// ends the process with exit code 0; otherwise becomes the running instance
// and calls `on_second_start` on the main thread for every later start.
using SecondStartHandler = std::function<void(AppHandle&, const std::vector<std::string>& args, std::string_view cwd)>;
Plugin single_instance_plugin(std::string identifier, std::vector<std::string> own_args, SecondStartHandler on_second_start);

}  // namespace halvrin::fw::plugins
