/*
 * Answers connections on a Unix socket with whatever reply is currently set, on one background
 * thread. That thread waits on the listener and on a pipe; the destructor writes to the pipe to
 * end it. The mutex covers the reply, the connection count and the list of held connections, so a
 * test may change the reply while the server runs.
 */
#include "status_socket_server.hpp"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvrin::test {

struct StatusSocketServer::Impl {
    std::filesystem::path path;
    int listener = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    mutable std::mutex mu;
    Reply reply;
    std::size_t connections = 0;
    // Connections whose reply had close set to false; they stay open until the destructor closes
    // them.
    std::vector<int> held;

    void serve() {
        for (;;) {
            pollfd p[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the listener, so a stop request wins over a waiting connection.
            if (p[1].revents) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Reply r;
            {
                // Takes a copy under the lock, so set_reply affects later connections and is not
                // blocked while this one is being sent to.
                std::lock_guard lock(mu);
                ++connections;
                r = reply;
            }
            std::size_t sent = 0;
            while (sent < r.bytes.size()) {
                const ssize_t n = ::send(fd, r.bytes.data() + sent, r.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (r.close) {
                ::close(fd);
            } else {
                std::lock_guard lock(mu);
                held.push_back(fd);
            }
        }
    }
};

StatusSocketServer::StatusSocketServer(std::filesystem::path path) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = impl_->path.native();
    // Using >= keeps one byte for the terminating zero, which the zeroed addr supplies after the
    // copy.
    if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.data(), p.size());
    impl_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 || ::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("status socket server: ") + std::strerror(errno));
    impl_->thread = std::thread([this] { impl_->serve(); });
}

StatusSocketServer::~StatusSocketServer() {
    (void)::write(impl_->stop_pipe[1], "x", 1);
    // The byte just written wakes the poll, which has no time-out. The descriptors may be closed
    // only after the join, as the thread uses them until then.
    impl_->thread.join();
    ::close(impl_->listener);
    ::close(impl_->stop_pipe[0]);
    ::close(impl_->stop_pipe[1]);
    for (int fd : impl_->held) ::close(fd);
    std::error_code ec;
    // Closing a bound Unix socket leaves its file behind. The error code form does not throw if
    // the file is already gone.
    std::filesystem::remove(impl_->path, ec);
}

void StatusSocketServer::set_reply(Reply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->reply = std::move(reply);
}

const std::filesystem::path& StatusSocketServer::path() const { return impl_->path; }

std::size_t StatusSocketServer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

}  // namespace halvrin::test
