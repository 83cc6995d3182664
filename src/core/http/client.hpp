// The HTTP client for HTTPS requests of the core: one request at a time per
// call, run on the blocking pool so the calling coroutine only suspends.
//
//   http::ClientOptions options;
//   options.timeout = std::chrono::seconds(20);
//   auto client = http::Client::create(options);
//   auto r = co_await client->send(http::Request::form("POST", url, {{"grant_type", "refresh_token"}}));
//   if (!r) return fail("token request: " + r.error().text);
//   if (!http::is_success(r->status)) return fail("... HTTP " + http::status_text(r->status));
//   if (r->body_error) return fail(r->body_error->text);
//
// Only http and https are spoken, also when following redirects. Header
// names and values are checked before anything is sent: no CR, LF, NUL or
// other control character reaches the wire. No connection or cookie outlives
// a call. Nothing of a request or an answer is logged.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind {
    request,         // the request itself is refused: URL, scheme, method or header not allowed
    invalid_ca,      // Client::create: the extra CA text cannot be used
    timeout,         // the time-out ran out
    connect,         // name resolution or TCP connection failed
    tls,             // TLS handshake or certificate verification failed
    redirect,        // too many redirects, or a redirect to a scheme other than http(s)
    body,            // the answer's body could not be read whole
    body_too_large,  // the answer's body is larger than the limit
    other,           // anything else (connection closed without answer, protocol error, …)
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    // The text for people and for error answers, e.g.
    // "error sending request for url (https://example.org/x)".
    std::string text;
    // The transfer library's own short description of the cause; may be
    // empty. Contains no request data.
    std::string detail;

    bool is_timeout() const { return kind == ErrorKind::timeout; }
    // Name resolution, TCP or TLS: the server could not be reached.
    bool is_connect() const { return kind == ErrorKind::connect || kind == ErrorKind::tls; }
};

// The text of a body that is not what the caller expected (not JSON, a
// record field missing, …): callers that decode a body report this.
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";

struct Response {
    int status = 0;
    // The final answer's header fields in order, one pair per field line;
    // names in lower case, values as received without surrounding blanks.
    HeaderList headers;
    std::string body;
    // Set when the status and headers arrived but the body did not arrive
    // whole (time-out, connection lost, larger than the limit). `body` then
    // holds what arrived and must not be used as the answer.
    std::optional<Error> body_error;

    // The first value of a field (name compared without letter case).
    std::optional<std::string> header(std::string_view name) const;
};

struct Request {
    std::string method = "GET";  // any token: GET, HEAD, POST, PUT, DELETE, PROPFIND, REPORT, MKCALENDAR, …
    std::string url;
    HeaderList headers;              // sent in order; a repeated name gives repeated lines
    std::optional<std::string> body;  // sent as is; no Content-Type is added for it
    // Per-call settings; unset means the client's.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<bool> follow_redirects;
    std::optional<std::size_t> max_body_bytes;

    // A body of JSON text with "Content-Type: application/json".
    static Request json(std::string method, std::string url, std::string json_text);
    // An HTML form body (application/x-www-form-urlencoded), pairs in order.
    static Request form(std::string method, std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
};

struct ClientOptions {
    // For the whole exchange: connecting, sending, the answer and its body.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // Empty: no User-Agent header.
    std::string user_agent;
    // PEM text whose certificate blocks are trusted in addition to the
    // system's roots. Text outside certificate blocks is ignored.
    std::string extra_ca_pem;
    bool follow_redirects = true;
    long max_redirects = 10;
    // 0: no limit.
    std::size_t max_body_bytes = 0;
    // For tests only: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that make
    // a request for HOST:PORT connect to the other address instead, while the
    // URL, the TLS server name and the certificate check keep HOST. Lets a
    // test reach a loopback server under a name a host check requires.
    std::vector<std::string> connect_to;
};

class Client {
public:
    // Errors: kind invalid_ca with the reason as text when a certificate
    // block of extra_ca_pem cannot be decoded or used as a trust anchor;
    // kind request when user_agent holds a control character; kind other
    // when the transfer library cannot be set up.
    static Result<Client, Error> create(ClientOptions options = {});

    // Sends the request and reads the whole answer. Every status is an
    // answer; an error means no complete status and header block arrived
    // (or the request was refused before sending). The transfer runs on the
    // global run time's blocking pool; the client may be dropped meanwhile.
    rt::Task<Result<Response, Error>> send(Request request) const;

    // The same, blocking the calling thread (for blocking-pool code).
    Result<Response, Error> send_blocking(const Request& request) const;

    const ClientOptions& options() const;

    struct Shared;

private:
    explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

// 200 to 299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// "404 Not Found"; "599 <unknown status code>" for a code without a standard
// reason phrase.
std::string status_text(int status);

// application/x-www-form-urlencoded: a space as "+", ASCII letters, digits
// and "*", "-", ".", "_" as they are, every other byte as "%XX" (upper case);
// pairs joined by "&", name and value by "=".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// Header syntax checks used by send(): a name is a non-empty token; a value
// holds no control character other than horizontal tab (no CR, LF, NUL, DEL).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace halvrin::http
