/*
 * Lets one process per socket path stay as the running instance and passes the arguments of later
 * starts to it. claim_instance alternates between trying a file lock and hand_over; the start that
 * gets the lock creates an InstanceListener, whose thread accepts connections and gives each to
 * serve on a detached thread. A message is four length bytes, then a JSON object with args and
 * cwd, answered by one byte. mu_ guards active_, the count the listener's thread waits on before
 * it ends. Shutdown has a fixed order: wake the threads, join, close and unlink the socket, and
 * after that give up the lock.
 */
#include "framework/plugins/single_instance.hpp"

#include "core/json/nesting.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/files.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvrin::fw::plugins {

namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::single_instance";
constexpr char kAck = 'k';
// A connected client gets this long to send its message.
constexpr std::chrono::seconds kReadTimeout{5};

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". A part of a
// millisecond is cut off: 0.7 ms left gives 0, and poll then returns at once.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready; false at the deadline or once `stop` (a pipe
// written when the listener ends; -1 for none) is readable.
bool wait_fd(int fd, short events, Clock::time_point deadline, int stop) {
    while (true) {
        // poll skips an entry whose descriptor is negative and sets its revents to 0, so a stop of
        // -1 never looks like a request to end.
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        int rc = ::poll(p, 2, remaining_ms(deadline));
        // A stop wins even when fd is ready as well. An error or hang-up on fd also counts as
        // ready; the send or recv that follows reports it.
        if (rc > 0) return p[1].revents == 0;
        if (rc == 0) return false;
        // After a signal the wait starts again with the time that is left, so signals cannot
        // stretch it past the deadline.
        if (errno != EINTR) return false;
    }
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline, int stop = -1) {
    while (size > 0) {
        if (!wait_fd(fd, POLLOUT, deadline, stop)) return false;
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
        // default ends the process; with it, send fails with EPIPE.
        auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // send may take only a part: of 10 bytes with 4 taken, data moves on by 4 and 6 remain for
        // the next round.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t size, Clock::time_point deadline, int stop = -1) {
    while (size > 0) {
        if (!wait_fd(fd, POLLIN, deadline, stop)) return false;
        auto n = ::recv(fd, data, size, 0);
        // The peer closed before all the bytes came. A message cut short is a failure, never a
        // shorter result.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Result<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte stays free for the terminating zero that the zeroed addr supplies. On Linux
    // sun_path has 108 bytes, so a path of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

}  // namespace

Result<std::string> instance_socket_path(std::string_view identifier) {
    std::string base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
        base = rt;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        // With identifier "app", user 1000 and no TMPDIR this is /tmp/app-1000, and the socket
        // goes to /tmp/app-1000/app. The user's number keeps users apart in a shared temp folder,
        // and base gets the same check as the folder inside it, which is only as private as its
        // parent.
        base = fmt::format("{}/{}-{}", (tmp && *tmp == '/') ? tmp : "/tmp", identifier, ::geteuid());
        if (auto s = platform::private_dir(base); !s) return fail(s.error());
    }
    auto dir = fmt::format("{}/{}", base, identifier);
    if (auto s = platform::private_dir(dir); !s) return fail(s.error());
    return dir + "/instance.sock";
}

bool hand_over(const std::string& socket_path, const SecondStart& start, std::chrono::milliseconds timeout) {
    auto addr = address_of(socket_path);
    if (!addr) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Also fails in the moment between the holder's lock and its listen; claim_instance therefore
    // takes false as "try again", not as "nobody runs".
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        ::close(fd);
        return false;
    }
    // From here an instance runs: whatever happens, this start ends.
    auto deadline = Clock::now() + timeout;
    nlohmann::json msg = {{"args", start.args}, {"cwd", start.cwd}};
    // Arguments and folder names on Linux are plain bytes and need not be UTF-8. The default
    // handler would throw on such bytes; this one puts U+FFFD in their place, so the instance
    // receives that name altered.
    auto body = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (body.size() <= kMaxHandOverBytes) {
        std::uint32_t n = static_cast<std::uint32_t>(body.size());
        // Most significant byte first, as serve puts it together: a body of 300 bytes is announced
        // as 0, 0, 1, 44.
        char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
        char ack = 0;
        // serve answers after it has checked the whole message. If it refuses one, it closes the
        // connection without the byte, and read_all fails here.
        bool ok = write_all(fd, len, 4, deadline) && write_all(fd, body.data(), body.size(), deadline) &&
                  read_all(fd, &ack, 1, deadline) && ack == kAck;
        if (!ok) log::warn(kTarget, "hand-over to the running instance did not complete");
    } else {
        log::warn(kTarget, "arguments too long for the hand-over");
    }
    ::close(fd);
    return true;
}

// Removes whatever lies at socket_path before binding, so the caller must hold the instance lock,
// as claim_instance does; otherwise a live instance would lose its address. Each early return
// closes the descriptors opened so far, because the object whose destructor does so is created
// last.
Result<std::unique_ptr<InstanceListener>> InstanceListener::listen(const std::string& socket_path, Callback on_start) {
    auto addr = address_of(socket_path);
    if (!addr) return fail(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
    // A socket file nobody listens on is left from an instance that ended.
    ::unlink(socket_path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::listen(fd, 8) != 0) {
        // The text is made before close, which may overwrite errno.
        auto e = fmt::format("bind {}: {}", socket_path, std::strerror(errno));
        ::close(fd);
        return fail(e);
    }
    int wake[2];
    int done[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto e = fmt::format("pipe: {}", std::strerror(errno));
        ::close(fd);
        ::unlink(socket_path.c_str());
        return fail(e);
    }
    // The reading end must not block: loop reads it until it is empty, and a blocking read would
    // hang there.
    if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
        auto e = fmt::format("pipe: {}", std::strerror(errno));
        ::close(fd);
        ::close(wake[0]);
        ::close(wake[1]);
        ::unlink(socket_path.c_str());
        return fail(e);
    }
    std::unique_ptr<InstanceListener> l(
        new InstanceListener(fd, wake[0], wake[1], done[0], done[1], socket_path, std::move(on_start)));
    // Started once the object is complete, since loop uses its members at once. The raw pointer
    // stays valid because the destructor joins this thread.
    l->thread_ = std::thread([raw = l.get()] { raw->loop(); });
    return l;
}

InstanceListener::InstanceListener(int fd, int wake_read, int wake_write, int done_read, int done_write,
                                   std::string path, Callback cb)
    : fd_(fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      done_read_(done_read),
      done_write_(done_write),
      path_(std::move(path)),
      cb_(std::move(cb)) {}

InstanceListener::~InstanceListener() {
    // The wake pipe is never drained: once written, the accept loop and every
    // connection still being read see it and end.
    char c = 0;
    (void)!::write(wake_write_, &c, 1);
    // loop returns after the last connection has ended, so no thread still uses the descriptors
    // closed below, whose numbers the system may hand out again. The join also waits for callbacks
    // in progress: do not destroy the listener on a thread that a callback is waiting for.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    ::close(done_read_);
    ::close(done_write_);
    ::unlink(path_.c_str());
}

void InstanceListener::loop() {
    while (true) {
        bool room = false;
        {
            std::lock_guard lock(mu_);
            room = active_ < kMaxConnections;
        }
        // With every slot taken, new connections wait in the socket's queue
        // until one ends (each ends within its read time-out).
        pollfd p[3] = {{wake_read_, POLLIN, 0}, {done_read_, POLLIN, 0}, {room ? fd_ : -1, POLLIN, 0}};
        int rc = ::poll(p, 3, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the listening socket, so no further connection is taken once the end is
        // requested.
        if (p[0].revents != 0) break;
        if (p[1].revents != 0) {
            char buf[64];
            while (::read(done_read_, buf, sizeof buf) > 0) {
            }
        }
        if (p[2].revents == 0) continue;
        // The listening socket does not block, so if the client has gone since poll, this returns
        // an error and the loop goes on.
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        {
            std::lock_guard lock(mu_);
            // Counted here and not in the new thread, so the wait at the end of loop cannot
            // overlook a connection whose thread has not run yet.
            ++active_;
        }
        // One thread per connection, so a client that sends nothing holds up
        // only itself.
        std::thread([this, client] {
            serve(client);
            ::close(client);
            char c = 0;
            (void)!::write(done_write_, &c, 1);
            // Held through the notify: loop cannot leave its wait, and the destructor cannot
            // destroy idle_, while this thread still uses it.
            std::lock_guard lock(mu_);
            --active_;
            idle_.notify_all();
        }).detach();
    }
    std::unique_lock lock(mu_);
    // Detached threads cannot be joined, yet they use this object; waiting for the count to reach
    // 0 takes the place of the join.
    idle_.wait(lock, [&] { return active_ == 0; });
}

void InstanceListener::serve(int client) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel recorded this user when the client connected, so nothing in the message can
    // change it.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        log::warn(kTarget, "second start refused: another user");
        return;
    }
    // One deadline covers the length, the body and the answer. A client that sends a byte now and
    // then does not gain time.
    auto deadline = Clock::now() + kReadTimeout;
    // Unsigned, because a byte such as 200 in a signed char would be negative and spoil the length
    // when widened.
    unsigned char hdr[4];
    if (!read_all(client, reinterpret_cast<char*>(hdr), 4, deadline, wake_read_)) return;
    std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) | (std::uint32_t{hdr[2]} << 8) | hdr[3];
    // Tested before the body is allocated: four bytes can announce almost 4 GiB. A length of
    // exactly kMaxHandOverBytes is accepted.
    if (n > kMaxHandOverBytes) {
        log::warn(kTarget, "second start refused: message too long");
        return;
    }
    std::string body(n, '\0');
    if (!read_all(client, body.data(), n, deadline, wake_read_)) return;
    auto parsed = json::parse_bounded(body);
    // A parse error becomes a null value, which fails the is_object test below like any other
    // malformed message.
    nlohmann::json msg = parsed ? std::move(*parsed) : nlohmann::json();
    SecondStart start;
    if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array() || !msg.contains("cwd") ||
        !msg["cwd"].is_string()) {
        log::warn(kTarget, "second start refused: malformed message");
        return;
    }
    for (const auto& a : msg["args"]) {
        if (!a.is_string()) {
            log::warn(kTarget, "second start refused: malformed message");
            return;
        }
        start.args.push_back(a.get<std::string>());
    }
    start.cwd = msg["cwd"].get<std::string>();
    // Sent before the callback, so the second process can end without waiting for the handler. The
    // callback runs even if the answer cannot be delivered, since the message is already complete.
    char ack = kAck;
    (void)write_all(client, &ack, 1, deadline, wake_read_);
    cb_(std::move(start));
}

RunningInstance::RunningInstance(std::unique_ptr<InstanceListener> listener, int lock_fd)
    : listener_(std::move(listener)), lock_fd_(lock_fd) {}

RunningInstance::~RunningInstance() {
    // The socket goes first. With the lock released earlier, a new instance could bind the same
    // path, and this listener's unlink would then remove the new socket.
    listener_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<Claim> claim_instance(const std::string& socket_path, const SecondStart& start,
                             InstanceListener::Callback on_start, std::chrono::milliseconds timeout) {
    // The lock, not the socket, decides who runs: a connect that fails and
    // the bind that follows are two steps, and two starts in between would
    // both listen. Whoever holds the lock is the instance (or is about to
    // listen); the kernel drops it when that process ends.
    const auto lock_path = socket_path.substr(0, socket_path.rfind('/') + 1) + "instance.lock";
    // A flock lock belongs to the open file, which a child process would share; O_CLOEXEC keeps a
    // started program from holding the lock after this process has ended.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("cannot open {}: {}", lock_path, std::strerror(errno)));
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Moving on_start inside the loop is fine, because both outcomes below return.
            auto listener = InstanceListener::listen(socket_path, std::move(on_start));
            if (!listener) {
                ::close(fd);
                return fail(listener.error());
            }
            // fd stays open inside the RunningInstance, as closing it would give up the lock.
            return Claim{std::make_unique<RunningInstance>(std::move(*listener), fd)};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            auto e = fmt::format("cannot lock {}: {}", lock_path, std::strerror(errno));
            ::close(fd);
            return fail(e);
        }
        // Another start holds it: hand over once its socket listens.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() > 0 && hand_over(socket_path, start, left)) {
            ::close(fd);
            return Claim{};
        }
        if (Clock::now() >= deadline) {
            ::close(fd);
            return fail("the running instance does not answer");
        }
        // The next round tries the lock again, so if the holder ended in the meantime, this start
        // becomes the instance.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace halvrin::fw::plugins

namespace halvrin::fw::plugins {

Plugin single_instance_plugin(std::string identifier, std::vector<std::string> own_args,
                              SecondStartHandler on_second_start) {
    Plugin p;
    p.name = "single-instance";
    p.setup = [identifier = std::move(identifier), own_args = std::move(own_args),
               handler = std::move(on_second_start)](AppHandle& app) -> Status {
        auto path = instance_socket_path(identifier);
        if (!path) {
            log::warn(kTarget, "single instance: {}", path.error());
            return {};
        }
        std::string cwd;
        // With a null buffer getcwd allocates the result, which has to be freed. On failure cwd
        // stays empty and the start goes on.
        if (char* c = ::getcwd(nullptr, 0)) {
            cwd = c;
            std::free(c);
        }
        auto* handle = &app;
        auto claim = claim_instance(*path, SecondStart{own_args, cwd}, [handle, handler](SecondStart start) {
            // start is captured by reference, which relies on run_on_main returning only after the
            // handler has run.
            rt::run_on_main([&] { handler(*handle, start.args, start.cwd); });
        });
        if (!claim) {
            // Run on, without receiving second starts.
            log::warn(kTarget, "single instance: {}", claim.error());
            return {};
        }
        if (claim->handed_over()) {
            // _Exit runs no exit handlers or static destructors and need not flush stdio buffers,
            // so they are written out first.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        // Lives as long as the process; never torn down while the main loop,
        // which its callback waits for, may already be gone.
        (void)claim->instance.release();
        return {};
    };
    return p;
}

}  // namespace halvrin::fw::plugins
