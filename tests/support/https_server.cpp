#include "https_server.hpp"

#include "test_ca.hpp"

#include <fcntl.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace halvrin::test {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Limit of 1 MiB for a request head or a chunk size line. Past it the read fails and the
// connection ends; bodies are read without this limit.
constexpr std::size_t kMaxHead = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has. The
    // casts matter since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

const char* reason_of(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 207: return "Multi-Status";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Made once and shared by the TLS servers of the program. A host name a test connects under must
// be in this list, or a client that checks names refuses the certificate.
const TestCa::Issued& server_cert() {
    static const TestCa::Issued cert = TestCa::shared().server(
        "localhost", {"localhost", "127.0.0.1", "::1", "portal.halvrin.example", "portal.halvrin-id.example",
                      "acme.halvrin.example", "dorv.acme.halvrin.example", "meet.acme.halvrin.example"});
    return cert;
}

struct Route {
    std::string method, path;
    HttpHandler handler;
    bool matches(const HttpRequest& r) const {
        if (method != "*" && method != r.method) return false;
        if (!path.empty() && path.back() == '*') return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
        return path == r.path;
    }
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // With repeated headers the first one wins; header_count() shows whether there were more.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

HttpReply HttpReply::json(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::text(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::html(int status, std::string body) {
    HttpReply r = text(status, std::move(body));
    // Replaces the whole header list that text() set, so the type goes out without a charset.
    r.headers = {{"Content-Type", "text/html"}};
    return r;
}

HttpReply HttpReply::redirect(int status, std::string location) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

struct HttpsServer::Impl {
    Options options;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // Guards routes and recorded. The port and options need no lock, as they are set before the
    // thread starts and stay unchanged.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Route> routes;
    std::vector<HttpRequest> recorded;

    explicit Impl(Options o) : options(o) {
        if (options.tls) {
            const auto& cert = server_cert();
            ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
            ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
        }
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(ep.protocol());
        // Lets a fixed port be bound again while connections of an earlier server on it are still
        // in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        // Programs the test starts later must not keep the port open.
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        // With options.port 0 the system picks the port, so the real one is read back. The socket
        // listens already, so clients can connect as soon as the constructor returns.
        port = acceptor.local_endpoint().port();
        // Must come before io.run(), which returns at once when it has no work. The pending accept
        // then keeps it running.
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Makes run() return without finishing open connections. A handler that is running is
        // still waited for by the join.
        io.stop();
        if (thread.joinable()) thread.join();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            asio::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            // A client that goes away makes a read or write throw, and so may a handler. The empty
            // completion handler drops the exception: that connection closes and the server goes
            // on.
            asio::co_spawn(io, connection(std::move(socket)), [](std::exception_ptr) {});
        }
    }

    awaitable<void> connection(tcp::socket socket) {
        socket.set_option(tcp::no_delay(true));
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (options.tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
            asio::error_code ec;
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
            // A client that rejects the certificate leaves no trace in requests(), as nothing was
            // read from it yet.
            if (ec) co_return;
            co_await serve(stream);
        } else {
            co_await serve(socket);
        }
    }

    HttpReply answer(const HttpRequest& request) {
        // The handler is copied so that it can run after the lock is released. It may then call
        // on() or requests() on this server without a deadlock.
        HttpHandler handler;
        {
            std::lock_guard lock(mu);
            // Recorded before the handler runs, so wait_for_requests() can return before the
            // client has its reply. Requests without a route are recorded as well.
            recorded.push_back(request);
            // The first fit in order of registration wins, so a specific path must be registered
            // before a wildcard that covers it.
            for (const auto& r : routes) {
                if (r.matches(request)) {
                    handler = r.handler;
                    break;
                }
            }
        }
        cv.notify_all();
        if (!handler) return HttpReply::text(404, "not found");
        return handler(request);
    }

    template <class Stream>
    static auto& lowest(Stream& s) {
        // Gives the TCP socket under either kind of stream. Closing it directly sends no TLS close
        // notice, so a TLS client sees the connection cut off.
        if constexpr (std::is_same_v<Stream, tcp::socket>) return s;
        else return s.next_layer();
    }

    template <class Stream>
    awaitable<void> wait(Stream& s, std::chrono::milliseconds d) {
        // Suspends this connection alone; the thread goes on serving the others.
        asio::steady_timer timer(s.get_executor(), d);
        co_await timer.async_wait(use_awaitable);
    }

    // Reads until `buf` holds at least n bytes.
    template <class Stream>
    awaitable<void> fill(Stream& s, std::string& buf, std::size_t n) {
        // An earlier read may have brought in part of the data. With n = 10 and 4 bytes in buf, at
        // least 6 more are read; surplus bytes stay in buf.
        if (buf.size() >= n) co_return;
        co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_at_least(n - buf.size()), use_awaitable);
    }

    template <class Stream>
    awaitable<std::string> read_line(Stream& s, std::string& buf) {
        // n counts up to and including the line end: for "1a\r\n" it is 4, the line is the first 2
        // characters and all 4 leave buf.
        std::size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf, kMaxHead), "\r\n", use_awaitable);
        std::string line = buf.substr(0, n - 2);
        buf.erase(0, n);
        co_return line;
    }

    template <class Stream>
    awaitable<void> serve(Stream& s) {
        // Kept across requests of the connection, since a read can run past the end of one request
        // into the next.
        std::string buf;
        for (;;) {
            // When the client closes a kept-alive connection, this read throws, which is the
            // normal way out of the loop.
            std::size_t n =
                co_await asio::async_read_until(s, asio::dynamic_buffer(buf, kMaxHead), "\r\n\r\n", use_awaitable);
            std::string head = buf.substr(0, n);
            buf.erase(0, n);

            HttpRequest req;
            std::size_t eol = head.find("\r\n");
            std::string_view line(head.data(), eol);
            // The target lies between the first and last space. For "GET /a?x=1 HTTP/1.1" these
            // are at 3 and 10, so it is the 6 characters "/a?x=1", split below into path "/a" and
            // query "x=1". With fewer than two spaces the connection closes and nothing is
            // recorded.
            std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            std::size_t q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            std::size_t pos = eol + 2;
            while (pos < head.size()) {
                std::size_t end = head.find("\r\n", pos);
                // The head ends with an empty line, so a line end is found on each pass and this
                // one marks the end of the headers.
                if (end == pos) break;
                std::string_view h(head.data() + pos, end - pos);
                std::size_t colon = h.find(':');
                if (colon != std::string_view::npos)
                    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
                pos = end + 2;
            }

            // Must be sent before the body is read: such a client holds the body back until it
            // gets this answer or gives up waiting.
            if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue"))
                co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                           use_awaitable);

            auto te = req.header("transfer-encoding");
            if (te && iequals(*te, "chunked")) {
                for (;;) {
                    std::string size_line = co_await read_line(s, buf);
                    // The size is hexadecimal, and strtoul stops at the first other character, so
                    // an extension is ignored: "1a;x=1" gives 26.
                    std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
                    if (size == 0) {
                        for (;;) {  // trailer fields up to the empty line
                            std::string trailer = co_await read_line(s, buf);
                            if (trailer.empty()) break;
                        }
                        break;
                    }
                    // The 2 extra bytes are the line end after the chunk's data; they are awaited
                    // and erased but kept out of the body.
                    co_await fill(s, buf, size + 2);
                    req.body += buf.substr(0, size);
                    buf.erase(0, size + 2);
                }
            } else if (auto cl = req.header("content-length")) {
                std::size_t len = std::strtoul(cl->c_str(), nullptr, 10);
                co_await fill(s, buf, len);
                req.body = buf.substr(0, len);
                buf.erase(0, len);
            }

            // The whole body is in by now. The delay after this holds back the reply, not the
            // recording or the handler.
            HttpReply reply = answer(req);
            if (reply.delay.count() > 0) co_await wait(s, reply.delay);
            if (reply.drop) {
                asio::error_code ignored;
                lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
                lowest(s).close(ignored);
                co_return;
            }
            // Sent exactly as given, without a status line or headers added, which lets a test
            // send malformed replies. The server cannot tell where such a reply ends for the
            // client, so it closes.
            if (reply.raw) {
                co_await asio::async_write(s, asio::buffer(*reply.raw), use_awaitable);
                asio::error_code ignored;
                lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
                lowest(s).close(ignored);
                co_return;
            }

            if (reply.stream) {
                std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
                for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
                // No length is known in advance, so the end of the body is shown by closing the
                // connection.
                out += "Connection: close\r\n\r\n";
                co_await asio::async_write(s, asio::buffer(out), use_awaitable);
                for (;;) {
                    // Called again about every 50 ms: an empty string means nothing to send yet,
                    // no value ends the reply. It runs on the server thread without the lock.
                    auto more = reply.stream();
                    if (!more) break;
                    if (!more->empty()) co_await asio::async_write(s, asio::buffer(*more), use_awaitable);
                    co_await wait(s, std::chrono::milliseconds(50));
                }
                asio::error_code ignored;
                lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
                lowest(s).close(ignored);
                co_return;
            }

            auto conn = req.header("connection");
            const bool close = conn && iequals(*conn, "close");
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
            bool has_length = false;
            for (const auto& [name, value] : reply.headers) {
                // A length set by the handler is kept, so a test can announce one that differs
                // from the body.
                if (iequals(name, "content-length")) has_length = true;
                out += name + ": " + value + "\r\n";
            }
            if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            if (close) out += "Connection: close\r\n";
            out += "\r\n";
            // A HEAD reply still carries the length of the body it leaves out.
            const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
            if (no_body) {
                co_await asio::async_write(s, asio::buffer(out), use_awaitable);
            } else if (reply.body_delay.count() > 0) {
                // The announced length covers the whole body, so the client waits in the middle of
                // it. A body of 5 bytes goes out as 2, then 3 after the delay.
                out += reply.body.substr(0, reply.body.size() / 2);
                co_await asio::async_write(s, asio::buffer(out), use_awaitable);
                co_await wait(s, reply.body_delay);
                std::string rest = reply.body.substr(reply.body.size() / 2);
                co_await asio::async_write(s, asio::buffer(rest), use_awaitable);
            } else {
                out += reply.body;
                co_await asio::async_write(s, asio::buffer(out), use_awaitable);
            }
            if (close) co_return;
        }
    }
};

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}
HttpsServer::HttpsServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
HttpsServer::~HttpsServer() = default;

void HttpsServer::on(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(impl_->mu);
    // The same method and path replace the handler in place, so a test can change an answer
    // between requests and the route keeps its rank in the matching order.
    for (auto& r : impl_->routes) {
        if (r.method == method && r.path == path) {
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpsServer::on(std::string method, std::string path, HttpReply reply) {
    // The reply is stored in the handler and copied for each request.
    on(std::move(method), std::move(path), [reply = std::move(reply)](const HttpRequest&) { return reply; });
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::base_url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpsServer::url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }

std::string HttpsServer::localhost_url(std::string_view path_and_query) const {
    return std::string(impl_->options.tls ? "https" : "http") + "://localhost:" + std::to_string(impl_->port) +
           std::string(path_and_query);
}

std::string HttpsServer::connect_to(std::string_view host) const {
    const std::string port = std::to_string(impl_->port);
    return std::string(host) + ":" + port + ":127.0.0.1:" + port;
}

const std::string& HttpsServer::ca_pem() { return TestCa::shared().ca_pem; }

std::vector<HttpRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded.size();
}

bool HttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Counts requests since the last clear_requests(), also those that came before this call, and
    // gives false on timeout.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void HttpsServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

}  // namespace halvrin::test
