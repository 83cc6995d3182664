/*
 * Relays IMAP between a client and a real server, and breaks the client's connection at one chosen
 * command. Each run of relay() opens its own Upstream, passes the greeting on, then repeats a
 * cycle: read a command, compare it with the armed cut, forward it with its literals, and return
 * the answers up to the tagged one. The test arms the cut through cut_next() before the client
 * sends the command; cut_, cut_done_ and forwarded_ are shared with the relay and guarded by mu_.
 */
#include "imap_cut_proxy.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <charconv>

namespace halvrin::test {

namespace {

// The size of the literal a line announces at its end ("{12}" or "{12+}"),
// and whether the sender waits for a continuation before sending it.
struct Literal {
    std::size_t size = 0;
    bool synchronizing = true;
};
// Expects the line without its CRLF. "a1 APPEND x {12+}" gives size 12 and synchronizing false;
// empty, non-numeric or overflowing digits count as no literal.
std::optional<Literal> literal_at_end(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    const auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    Literal l;
    if (!digits.empty() && digits.back() == '+') {
        l.synchronizing = false;
        digits.remove_suffix(1);
    }
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), l.size);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return l;
}

// The server side of the relay: one TLS connection to the real server.
class Upstream {
public:
    explicit Upstream(std::uint16_t port) {
        ctx_.set_verify_mode(asio::ssl::verify_none);  // loopback, the fixture's own server
        asio::error_code ec;
        tls_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) tls_.handshake(asio::ssl::stream_base::client, ec);
        // Set only once both the connect and the handshake succeeded; any later read or write
        // error clears it for good.
        ok_ = !ec;
    }
    bool ok() const { return ok_; }

    void write(std::string_view bytes) {
        asio::error_code ec;
        asio::write(tls_, asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) ok_ = false;
    }

    // One whole response: its first line, and its bytes as sent (lines and
    // the literals they announce). Empty when the server went away.
    struct Response {
        std::string first_line;
        std::string bytes;
    };
    // Collects lines until one announces no literal. For "* 1 FETCH (BODY[] {5}" it takes that
    // line, 5 raw bytes and the line ")" as one response, so literal content is never mistaken for
    // a tagged answer.
    Response read_response() {
        Response r;
        for (bool first = true; ok_; first = false) {
            asio::error_code ec;
            // May read past the line end; the surplus stays in buf_ for the next line, literal or
            // response.
            const std::size_t n = asio::read_until(tls_, asio::dynamic_buffer(buf_), "\r\n", ec);
            if (ec) {
                ok_ = false;
                return {};
            }
            std::string line = buf_.substr(0, n);
            buf_.erase(0, n);
            r.bytes += line;
            line.resize(line.size() - 2);
            if (first) r.first_line = line;
            const auto lit = literal_at_end(line);
            if (!lit) return r;
            if (buf_.size() < lit->size) {
                // Fetches just the part of the literal that isn't buffered yet: with 3 of 5 bytes
                // present, 2 more.
                asio::read(tls_, asio::dynamic_buffer(buf_), asio::transfer_exactly(lit->size - buf_.size()), ec);
                if (ec) {
                    ok_ = false;
                    return {};
                }
            }
            r.bytes += buf_.substr(0, lit->size);
            buf_.erase(0, lit->size);
        }
        return {};
    }

private:
    // tls_ is built from io_ and ctx_, so both must be declared before it.
    asio::io_context io_;
    asio::ssl::context ctx_{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> tls_{io_, ctx_};
    std::string buf_;
    bool ok_ = false;
};

}  // namespace

ImapCutProxy::ImapCutProxy(std::uint16_t upstream_port)
    : upstream_port_(upstream_port), server_([this](ScriptedConn& c) { relay(c); }) {}

// Replaces a cut still pending. The prefix is compared, case included, with the command after its
// tag.
void ImapCutProxy::cut_next(std::string prefix, Cut when) {
    std::lock_guard lock(mu_);
    cut_.emplace(std::move(prefix), when);
    cut_done_ = false;
}

bool ImapCutProxy::cut_done() const {
    std::lock_guard lock(mu_);
    return cut_done_;
}

std::vector<std::string> ImapCutProxy::forwarded() const {
    std::lock_guard lock(mu_);
    return forwarded_;
}

void ImapCutProxy::relay(ScriptedConn& client) {
    Upstream up(upstream_port_);
    if (!up.ok()) return client.drop();
    client.send(up.read_response().bytes);  // the greeting

    while (true) {
        std::string line = client.read_line();
        if (client.closed()) return;
        const auto sp = line.find(' ');
        const std::string tag = line.substr(0, sp);
        const std::string text = sp == std::string::npos ? std::string() : line.substr(sp + 1);

        std::optional<Cut> cut;
        {
            std::lock_guard lock(mu_);
            if (cut_ && text.starts_with(cut_->first)) {
                cut = cut_->second;
                // Used up by the first match, so a client that reconnects and repeats the command
                // gets through.
                cut_.reset();
                // Set before the connection drops, so a client that notices the loss finds
                // cut_done() already true.
                if (*cut == Cut::before_server) cut_done_ = true;
            }
            // Holds the command's first line without its tag; literals and later lines aren't
            // recorded. A command cut before the server is left out.
            if (cut != Cut::before_server) forwarded_.push_back(text);
        }
        if (cut == Cut::before_server) return client.drop();

        // The command, literal by literal.
        bool answered = false;
        // After each literal the command goes on with another line, possibly empty, which may
        // announce a further literal. A "{12+}" literal is sent on without waiting for the
        // server's "+".
        for (auto lit = literal_at_end(line); true; lit = literal_at_end(line)) {
            up.write(line + "\r\n");
            if (!lit) break;
            if (lit->synchronizing) {
                auto go_on = up.read_response();
                client.send(go_on.bytes);
                if (!go_on.first_line.starts_with("+")) {
                    answered = true;  // refused: that was its answer
                    break;
                }
            }
            up.write(client.read_bytes(lit->size));
            line = client.read_line();
            if (client.closed()) return;
        }
        if (answered) continue;

        // The answers up to the tagged one; a continuation asks the client
        // for one more line (a SASL exchange).
        while (true) {
            auto r = up.read_response();
            if (!up.ok()) return client.drop();
            if (r.first_line.starts_with("+")) {
                client.send(r.bytes);
                const std::string more = client.read_line();
                if (client.closed()) return;
                up.write(more + "\r\n");
                continue;
            }
            // The space keeps tag "a1" from matching an answer to "a10".
            if (r.first_line.starts_with(tag + " ")) {
                // The server has finished the command by now; the client has received any untagged
                // answers but loses the connection instead of seeing the result.
                if (cut == Cut::after_server) {
                    std::lock_guard lock(mu_);
                    cut_done_ = true;
                    return client.drop();
                }
                client.send(r.bytes);
                break;
            }
            client.send(r.bytes);
        }
        if (text.starts_with("LOGOUT")) return;
    }
}

}  // namespace halvrin::test
