/*
 * Accepts connections on a loopback port and, for a CONNECT, copies bytes both ways between the
 * client and a local server. One thread accepts and starts a further thread per connection, which
 * reads the head, picks the port, answers and relays. mu_ guards the routes and the recorded
 * targets. The threads watch stop_ between short waits, which is what lets the destructor join
 * them.
 */
#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvrin::test {

namespace {

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
// return; SIGPIPE would end the test process.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        auto w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t target_port) : target_port_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, which getsockname() reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
    stop_ = true;
    // The accepting thread goes first because it adds to tunnels_; after that the vector no longer
    // changes and can be walked without a lock.
    thread_.join();
    for (auto& t : tunnels_) t.join();
    ::close(fd_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::route(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(mu_);
    routes_[host] = port;
}

std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard lock(mu_);
    return connects_;
}

void ConnectProxy::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout bounds how long a stop goes unnoticed.
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        tunnels_.emplace_back([this, c] { tunnel(c); });
    }
}

void ConnectProxy::tunnel(int client) {
    // The request head, byte by byte so nothing of the tunnel is read with it.
    std::string head;
    char ch;
    pollfd in{client, POLLIN, 0};
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (stop_ || ::poll(&in, 1, 5000) <= 0 || ::read(client, &ch, 1) != 1) break;
        head += ch;
    }
    int server = -1;
    if (head.rfind("CONNECT ", 0) == 0) {
        // "CONNECT " is 8 characters long, so "CONNECT a.test:443 HTTP/1.1" gives "a.test:443",
        // and the route is looked up by "a.test". Any other method leaves server at -1 and is
        // answered with 502.
        auto end = head.find(' ', 8);
        const std::string authority = head.substr(8, end == std::string::npos ? std::string::npos : end - 8);
        std::uint16_t port = target_port_;
        {
            std::lock_guard lock(mu_);
            connects_.push_back(authority);
            auto routed = routes_.find(authority.substr(0, authority.rfind(':')));
            if (routed != routes_.end()) port = routed->second;
        }
        server = connect_loopback(port);
    }
    if (server < 0) {
        const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)send_all(client, refused.data(), refused.size());
        ::close(client);
        return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (send_all(client, ok.data(), ok.size())) {
        char buf[16384];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open = true;
        while (open && !stop_) {
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                // Hang-ups and errors are read too: read() then returns zero or less, which ends
                // the loop.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::read(fds[i].fd, buf, sizeof buf);
                // 1 - i is the opposite side. The end of either stream ends the whole tunnel.
                open = n > 0 && send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(server);
    ::close(client);
}

}  // namespace halvrin::test
