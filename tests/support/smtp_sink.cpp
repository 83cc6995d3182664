/*
 * Accepts SMTP connections on a loopback port and keeps the messages it is sent in memory. One
 * background thread polls for a connection, serves it to its end and only then accepts the next.
 * Finished messages go into a list under a mutex, and a condition variable wakes tests blocked in
 * wait_for. The thread's polls time out after 200 ms so that it notices the stop flag set by the
 * destructor, which joins it before the listening socket is closed.
 */
#include "smtp_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace halvrin::test {

struct SmtpSink::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    // Guards messages, which the server thread appends to while tests read; mutable so that the
    // const accessors can lock it.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<SinkMessage> messages;
    std::thread thread;

    // One line without CRLF; nullopt when the peer went away or stopped.
    static std::optional<std::string> read_line(int fd, std::string& buf, const std::atomic<bool>& stopping) {
        for (;;) {
            // Looks in buf before touching the socket, because one recv may bring several lines.
            // With "NOOP\r\nQUIT\r\n" buffered, this call gives "NOOP" and leaves "QUIT\r\n" for
            // the next one.
            if (auto lf = buf.find('\n'); lf != std::string::npos) {
                std::string line = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 200);
            if (stopping) return std::nullopt;
            if (ready <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    static void send_all(int fd, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that
            // would end the test program. A short send is continued from off.
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    // For "MAIL FROM:<a@b> SIZE=9", a is 10 and b is 14, so the three characters from 11 are
    // returned: "a@b". The empty sender "<>" and a line without brackets both give an empty
    // string.
    static std::string between_brackets(const std::string& line) {
        auto a = line.find('<');
        auto b = line.find('>', a == std::string::npos ? 0 : a);
        if (a == std::string::npos || b == std::string::npos) return {};
        return line.substr(a + 1, b - a - 1);
    }

    void serve(int fd) {
        std::string buf;
        SinkMessage current;
        send_all(fd, "220 sink ESMTP\r\n");
        while (auto line = read_line(fd, buf, stopping)) {
            // Commands are matched on an upper-case copy; the addresses are cut from the original
            // line and so keep their case.
            std::string upper = *line;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper.rfind("EHLO", 0) == 0 || upper.rfind("LHLO", 0) == 0) {
                // A hyphen after the code announces a further reply line, a space marks the last
                // one.
                send_all(fd, "250-sink\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n");
            } else if (upper.rfind("HELO", 0) == 0) {
                send_all(fd, "250 sink\r\n");
            } else if (upper.rfind("MAIL FROM:", 0) == 0) {
                // Starting afresh here drops the recipients and data of the previous message on
                // the same connection.
                current = SinkMessage{between_brackets(*line), {}, {}};
                send_all(fd, "250 2.1.0 ok\r\n");
            } else if (upper.rfind("RCPT TO:", 0) == 0) {
                current.rcpt_to.push_back(between_brackets(*line));
                send_all(fd, "250 2.1.5 ok\r\n");
            } else if (upper == "DATA") {
                send_all(fd, "354 end with .\r\n");
                for (;;) {
                    auto d = read_line(fd, buf, stopping);
                    // A message cut off before its final dot is not recorded.
                    if (!d) return;
                    if (*d == ".") break;
                    // The test for the lone dot has to come first; after that, a leading dot is
                    // one the client added, so "..x" becomes ".x".
                    if (!d->empty() && (*d)[0] == '.') d->erase(0, 1);
                    current.data += *d + "\r\n";
                }
                {
                    // The message is stored before the 250 reply goes out, so a client that has
                    // seen the reply will find it in messages().
                    std::lock_guard lock(mu);
                    messages.push_back(current);
                }
                cv.notify_all();
                send_all(fd, "250 2.0.0 stored\r\n");
            } else if (upper == "QUIT") {
                send_all(fd, "221 2.0.0 bye\r\n");
                return;
            } else if (upper == "RSET" || upper == "NOOP") {
                send_all(fd, "250 ok\r\n");
            } else {
                send_all(fd, "502 5.5.2 not here\r\n");
            }
        }
    }

    void loop() {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }
};

SmtpSink::SmtpSink() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (impl_->listen_fd < 0) throw std::runtime_error("smtp sink: socket");
    int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error("smtp sink: bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // Started last, since the thread uses listen_fd at once.
    impl_->thread = std::thread([this] { impl_->loop(); });
}

SmtpSink::~SmtpSink() {
    impl_->stopping = true;
    impl_->thread.join();
    ::close(impl_->listen_fd);
}

std::uint16_t SmtpSink::port() const { return impl_->port; }

std::vector<SinkMessage> SmtpSink::messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

bool SmtpSink::wait_for(std::size_t n, std::chrono::seconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // The condition is tested before the first wait, so messages that arrived before the call
    // count too.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->messages.size() >= n; });
}

}  // namespace halvrin::test
