// The small HTTP server behind the loopback redirect "http://127.0.0.1:{port}/callback":
// it serves connections one at a time until one carries a query, answers it
// with a fixed completion page, checks its state and hands back the
// authorization code. The timed wait around it also ends when the in-app
// sign-in window closes.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// "http://127.0.0.1:{port}/callback".
std::string loopback_redirect_uri(std::uint16_t port);

// The completion page the browser gets for the expected redirect, and the
// whole answer around it (status line, Content-Type, Content-Length,
// Connection: close, empty line, page).
std::string_view redirect_completion_page();
std::string redirect_completion_answer();

// The code and the state of a redirect query, each percent-decoded.
struct RedirectParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
};

// Pieces split at "&", key before the first "=" (a piece without "=" is all
// key with an empty value), keys "state" and "code" matched exactly and not
// decoded, values decoded with percent_decode_query, the last piece of a key
// winning.
RedirectParams parse_redirect_query(std::string_view query);

// "+" as a space, "%" with two hex digits as its byte, any other "%" kept;
// the bytes then read as UTF-8 with each invalid sequence as U+FFFD.
std::string percent_decode_query(std::string_view text);

// The part of a target (or a callback address) between its first "?" and the
// next "?" or its end; none without "?".
std::optional<std::string_view> query_of(std::string_view target);

// A TCP listener on 127.0.0.1 with a port the system chose.
class LoopbackListener {
public:
    // Error: "loopback bind: {}" with the platform's text.
    static Result<LoopbackListener> bind(const asio::any_io_executor& executor);
    // The bound port, or the platform's text.
    Result<std::uint16_t> port() const;
    asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

private:
    explicit LoopbackListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
    asio::ip::tcp::acceptor acceptor_;
};

// Completes when the sign-in window is gone (also when its sending side went
// away). Must honour cancellation: the wait drops it when the redirect wins.
using WindowClosedWait = std::function<rt::Task<void>()>;

struct RedirectWaitSettings {
    // From the start of the wait to the redirect.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(300);
    // How long one accepted connection may take to deliver its first bytes;
    // a client that stays silent longer is dropped and the next one accepted.
    std::chrono::steady_clock::duration connection_read = std::chrono::seconds(10);
};

// Serves connections one at a time. Each gets one read of at most 2048 bytes
// (within `connection_read`); its first line's second piece is the target.
// A connection without a target or without "?" in it is closed unanswered
// and the next one accepted; so is one that stays silent or closes without
// sending. Any other target, whatever its path, is the redirect: the
// completion answer is written first (a write failure is ignored), then a
// state that is not byte for byte the expected one ends the wait with
// "oauth state mismatch", a missing code with "no authorization code in
// redirect" (an empty code counts), and a present one is the result. Other
// errors: "loopback accept: {}", the read failure's text alone.
rt::Task<Result<std::string>> receive_oauth_redirect(asio::ip::tcp::acceptor& acceptor, std::string expected_state,
                                                      std::chrono::steady_clock::duration connection_read);

struct RedirectOutcome {
    enum class Kind { code, error, closed };
    Kind kind = Kind::error;
    std::string text;  // the code, or the error text; empty for closed
};

// Runs receive_oauth_redirect until `settings.timeout` has passed ("oauth
// login timed out"), racing it against `closed` when given (the closed
// outcome). The listener and any accepted connection are closed when the wait
// returns, whatever its outcome.
rt::Task<RedirectOutcome> wait_oauth_callback(LoopbackListener listener, std::string expected_state,
                                              RedirectWaitSettings settings, WindowClosedWait closed);

}  // namespace halvrin::mail
