/*
 * Runs a TLS server on a loopback port whose behaviour towards each client is a script given by
 * the test. One background thread accepts connections and serves them one after another:
 * handshake, script, then an orderly close unless the script or an error has ended the connection.
 * The script talks through a ScriptedConn, whose failures set a closed flag instead of throwing.
 * Received lines and the requested server name are kept under a mutex, because the test reads them
 * from its own thread.
 */
#include "scripted_imap.hpp"

#include "test_ca.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>
#include <thread>

namespace halvrin::test {

// The two pointers refer to locals of serve_one, so a connection must not be used after its script
// returns.
struct ScriptedConn::Impl {
    asio::ip::tcp::socket* tcp = nullptr;
    asio::ssl::stream<asio::ip::tcp::socket&>* tls = nullptr;
    std::string buf;
    bool closed = false;
    std::function<void(const std::string&)> record;
};

std::string ScriptedConn::read_line() {
    if (impl_->closed) return {};
    asio::error_code ec;
    // May read beyond the newline. The surplus stays in `buf`, where the next read_line or
    // read_bytes finds it first.
    std::size_t n = asio::read_until(*impl_->tls, asio::dynamic_buffer(impl_->buf), "\n", ec);
    if (ec) {
        impl_->closed = true;
        // An empty line from the client gives the same empty string; closed() tells the two apart.
        return {};
    }
    std::string line = impl_->buf.substr(0, n);
    impl_->buf.erase(0, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    impl_->record(line);
    return line;
}

std::string ScriptedConn::read_bytes(std::size_t n) {
    // Only the missing part is read: with 4 bytes buffered and 10 wanted, it waits for 6. If the
    // connection ends early, the result is shorter than `n`. These bytes are not added to the
    // received lines.
    if (impl_->buf.size() < n && !impl_->closed) {
        asio::error_code ec;
        asio::read(*impl_->tls, asio::dynamic_buffer(impl_->buf), asio::transfer_exactly(n - impl_->buf.size()), ec);
        if (ec) impl_->closed = true;
    }
    std::string out = impl_->buf.substr(0, std::min(n, impl_->buf.size()));
    impl_->buf.erase(0, out.size());
    return out;
}

bool ScriptedConn::closed() const { return impl_->closed; }

ScriptedConn::Command ScriptedConn::expect(std::string_view prefix) {
    std::string line = read_line();
    Command c;
    // "a1 NOOP" splits into the tag "a1" and the text "NOOP". A line without a space is all tag
    // and has an empty text.
    auto sp = line.find(' ');
    c.tag = line.substr(0, sp);
    c.text = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    // Records a failure without leaving the script, so the conversation goes on and the client is
    // not left waiting.
    EXPECT_EQ(c.text.substr(0, prefix.size()), prefix) << "client sent: " << line;
    return c;
}

void ScriptedConn::send(std::string_view bytes) {
    if (impl_->closed) return;
    asio::error_code ec;
    asio::write(*impl_->tls, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) impl_->closed = true;
}

// Each byte is a write of its own, and so a TLS record of its own; the client sees the answer
// arrive in pieces. There is no pause before the first byte, and a closed connection ends the
// loop.
void ScriptedConn::trickle(std::string_view bytes, std::chrono::milliseconds gap) {
    for (std::size_t i = 0; i < bytes.size() && !impl_->closed; ++i) {
        if (i) std::this_thread::sleep_for(gap);
        send(bytes.substr(i, 1));
    }
}

void ScriptedConn::drop() {
    asio::error_code ignored;
    // Ends the TCP connection without the TLS closing message, so the client sees a cut rather
    // than an orderly end.
    impl_->tcp->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    impl_->tcp->close(ignored);
    impl_->closed = true;
}

void ScriptedConn::reset() {
    asio::error_code ignored;
    // With a linger time of zero, close() discards unsent data and sends a reset instead of the
    // normal ending.
    impl_->tcp->set_option(asio::socket_base::linger(true, 0), ignored);
    impl_->tcp->close(ignored);
    impl_->closed = true;
}

struct ScriptedImapServer::Impl {
    Script script;
    // Never run: the sockets need it to exist, but all operations here are blocking ones.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    std::thread thread;
    std::atomic<bool> stop{false};
    mutable std::mutex mu;
    std::vector<std::string> received;
    // The name sent by the latest client that gave one; a client without one leaves the previous
    // name in place.
    std::string server_name;
    std::atomic<unsigned> finished{0};

    void serve_one(asio::ip::tcp::socket socket) {
        timeval tv{30, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ctx);
        asio::error_code ec;
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;  // the client refused us (a test of its checks)
        ScriptedConn::Impl ci;
        ci.tcp = &socket;
        ci.tls = &tls;
        ci.record = [this](const std::string& line) {
            std::lock_guard lock(mu);
            received.push_back(line);
        };
        ScriptedConn conn(&ci);
        script(conn);
        // After a drop, a reset or a failed read or write there is no connection left to say
        // goodbye on.
        if (!ci.closed) {
            tls.shutdown(ec);
            socket.close(ec);
        }
        // Counts scripts that ran to their end, including those that cut the connection; a failed
        // handshake is not counted.
        ++finished;
    }

    // Noted while the client hello is read, so before the client can finish
    // its handshake.
    static int on_server_name(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
            std::lock_guard lock(self->mu);
            self->server_name = sni;
        }
        return SSL_TLSEXT_ERR_OK;
    }

    void run() {
        while (!stop) {
            pollfd p{acceptor.native_handle(), POLLIN, 0};
            // Waiting at most 50 ms at a time lets an idle server notice `stop`, which a blocking
            // accept would not.
            if (::poll(&p, 1, 50) <= 0) continue;
            asio::error_code ec;
            asio::ip::tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec) continue;
            serve_one(std::move(socket));
        }
    }
};

ScriptedImapServer::ScriptedImapServer(Script script, std::vector<std::string> names)
    : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    auto issued = TestCa::shared().server(names.empty() ? "scripted" : names.front(), names);
    impl_->ctx.use_certificate_chain(asio::buffer(issued.cert_pem));
    impl_->ctx.use_private_key(asio::buffer(issued.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(impl_->ctx.native_handle(), &Impl::on_server_name);
    // The callback gets the Impl, not the server object; its heap address stays the same for the
    // server's lifetime.
    SSL_CTX_set_tlsext_servername_arg(impl_->ctx.native_handle(), impl_.get());
    // Port 0 lets the system choose a free port, which port() reads back.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Started last, since the thread uses the script, the certificate and the listening socket
    // from its first round on.
    impl_->thread = std::thread([this] { impl_->run(); });
}

ScriptedImapServer::~ScriptedImapServer() {
    impl_->stop = true;
    // Waits for a script still running. The thread works on `impl_`, which must not be freed
    // before it ends.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedImapServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ScriptedImapServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

std::string ScriptedImapServer::server_name() const {
    std::lock_guard lock(impl_->mu);
    return impl_->server_name;
}

unsigned ScriptedImapServer::finished() const { return impl_->finished; }

// Accepts whatever credentials come, answering with the client's own tag. It sends no continuation
// request, so the client has to put them on the AUTHENTICATE line; the returned command lets the
// test check them.
ScriptedConn::Command greet_and_accept_login(ScriptedConn& c) {
    c.send("* OK scripted server ready\r\n");
    auto cmd = c.expect("AUTHENTICATE ");
    c.send(cmd.tag + " OK authenticated\r\n");
    return cmd;
}

}  // namespace halvrin::test
