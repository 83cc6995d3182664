/*
 * Waits on a loopback port for the browser to come back from the identity provider and turns its
 * request into a code or an error text. wait_oauth_callback owns the listener and races
 * receive_oauth_redirect against a deadline and, when given, the closing of the sign-in window.
 * The receiver cuts the target out of the first request line, query_of takes its query and
 * parse_redirect_query decodes the two values. The listener has to be bound before its port can be
 * read and put into the redirect address.
 */
#include "mail/oauth/redirect.hpp"

#include "core/url/percent.hpp"

#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <fmt/format.h>
#include <vector>

namespace halvrin::mail {
namespace {

using asio::ip::tcp;

constexpr std::string_view kPage =
    "<html><body style=\"font-family:sans-serif\"><h2>Halvrin.Dorv</h2><p>Anmeldung abgeschlossen. Du kannst "
    "dieses Fenster schliessen.</p></body></html>";
// Ties the page to its length in bytes: a change of that length stops the build until this number
// is changed with it.
static_assert(kPage.size() == 146);

constexpr std::size_t kRequestBuffer = 2048;

// Pieces of valid UTF-8 text between runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    // A start of -1 means that no piece is open. U8_NEXT moves i past a whole character, so at
    // keeps the position where it began and a piece ends before its white space; several spaces in
    // a row give no empty pieces.
    std::int32_t start = -1;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
    return out;
}

struct ReadOnce {
    std::error_code ec;
    std::size_t n = 0;
};

rt::Task<ReadOnce> read_once(tcp::socket& socket, std::array<char, kRequestBuffer>& buffer) {
    ReadOnce r;
    r.n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
}

// Ends normally when the timer is cancelled too, because the error goes into ec instead of being
// thrown.
rt::Task<void> expire(asio::steady_timer& timer) {
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Puts the result into out, so the race in wait_oauth_callback has to tell only who won; out stays
// empty when the receiver is cancelled before it has a result.
rt::Task<void> receive_into(tcp::acceptor& acceptor, std::string expected_state,
                            std::chrono::steady_clock::duration connection_read,
                            std::optional<Result<std::string>>& out) {
    out.emplace(co_await receive_oauth_redirect(acceptor, std::move(expected_state), connection_read));
}

// Closes without waiting for the client.
void close_quietly(tcp::socket& socket) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

std::string loopback_redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

std::string_view redirect_completion_page() { return kPage; }

std::string redirect_completion_answer() {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kPage.size(), kPage);
}

std::string percent_decode_query(std::string_view text) {
    // Plus signs are replaced before the percent decoding, so that an encoded plus survives:
    // "a+b%2Bc" becomes "a b+c". In the other order it would turn into a space.
    std::string plus(text);
    for (char& c : plus)
        if (c == '+') c = ' ';
    return url::utf8_lossy(url::percent_decode(plus));
}

RedirectParams parse_redirect_query(std::string_view query) {
    RedirectParams p;
    std::size_t start = 0;
    // "state=x&code=y" takes two rounds: the "&" at 7 ends the first piece, the second starts at 8
    // and finds no further "&". An empty query is one empty piece and sets nothing.
    for (;;) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (key == "state") p.state = percent_decode_query(value);
        else if (key == "code") p.code = percent_decode_query(value);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return p;
}

std::optional<std::string_view> query_of(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    return rest.substr(0, rest.find('?'));
}

Result<LoopbackListener> LoopbackListener::bind(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor);
    std::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is reported.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("loopback bind: " + ec.message());
    return LoopbackListener(std::move(acceptor));
}

Result<std::uint16_t> LoopbackListener::port() const {
    std::error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return endpoint.port();
}

rt::Task<Result<std::string>> receive_oauth_redirect(tcp::acceptor& acceptor, std::string expected_state,
                                                      std::chrono::steady_clock::duration connection_read) {
    for (;;) {
        tcp::socket socket(acceptor.get_executor());
        std::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("loopback accept: " + ec.message());

        // One read per connection, and a bound on it: a local client that
        // connects and stays silent must not hold the sign-in.
        std::array<char, kRequestBuffer> buffer{};
        auto got = co_await rt::with_timeout(read_once(socket, buffer), connection_read);
        if (!got) {
            close_quietly(socket);
            continue;
        }
        if (got->ec == asio::error::eof) {
            close_quietly(socket);
            continue;
        }
        if (got->ec) co_return fail(got->ec.message());

        // The conversion gives split_white_space the valid UTF-8 it expects. The line, its pieces
        // and the query are views into request, which must stay alive until the parameters are
        // parsed. From "GET /callback?code=a&state=b HTTP/1.1" the second piece is the target and
        // the query is "code=a&state=b".
        const std::string request = url::utf8_lossy(std::string_view(buffer.data(), got->n));
        std::string_view line = request;
        line = line.substr(0, line.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto pieces = split_white_space(line);
        const std::optional<std::string_view> query =
            pieces.size() >= 2 ? query_of(pieces[1]) : std::optional<std::string_view>();
        // A request without a query (a site icon, a probe) is not the
        // redirect: no answer, and the redirect is still awaited.
        if (!query) {
            close_quietly(socket);
            continue;
        }

        // Any target with a query is the redirect, whatever its path. The
        // browser gets the completion page before the checks, so the person
        // is never left on a hanging tab; the sign-in reports the outcome.
        const std::string answer = redirect_completion_answer();
        std::error_code write_ec;
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, write_ec));
        close_quietly(socket);
        const RedirectParams params = parse_redirect_query(*query);
        // The state is checked before the code, so a redirect with a foreign state is refused
        // whatever else it holds. A provider's refusal that carries the right state but no code
        // ends in the second error.
        if (!params.state || *params.state != expected_state) co_return fail("oauth state mismatch");
        if (!params.code) co_return fail("no authorization code in redirect");
        co_return *params.code;
    }
}

rt::Task<RedirectOutcome> wait_oauth_callback(LoopbackListener listener, std::string expected_state,
                                              RedirectWaitSettings settings, WindowClosedWait closed) {
    using namespace asio::experimental::awaitable_operators;
    // One deadline spans the whole wait, so dropped clients do not extend it, whereas
    // connection_read starts anew for each connection.
    asio::steady_timer deadline(co_await asio::this_coro::executor, settings.timeout);
    std::optional<Result<std::string>> received;
    RedirectOutcome out;
    std::size_t winner = 0;
    // An empty function must not be called, hence the two races. The index follows the order of
    // the operands: 0 the receiver, 1 the deadline, 2 the window, which the race without closed
    // cannot yield.
    if (closed) {
        auto r = co_await (receive_into(listener.acceptor(), expected_state, settings.connection_read, received) ||
                           expire(deadline) || closed());
        winner = r.index();
    } else {
        auto r = co_await (receive_into(listener.acceptor(), expected_state, settings.connection_read, received) ||
                           expire(deadline));
        winner = r.index();
    }
    std::error_code ignored;
    listener.acceptor().close(ignored);
    if (winner == 0 && received) {
        if (*received) {
            out.kind = RedirectOutcome::Kind::code;
            out.text = std::move(**received);
        } else {
            out.kind = RedirectOutcome::Kind::error;
            out.text = std::move(*received).error();
        }
    } else if (winner == 2) {
        out.kind = RedirectOutcome::Kind::closed;
    } else {
        out.kind = RedirectOutcome::Kind::error;
        out.text = "oauth login timed out";
    }
    co_return out;
}

}  // namespace halvrin::mail
