// A small HTTP/1.1 server for tests on 127.0.0.1, over TLS (a certificate of
// TestCa::shared() for "localhost", 127.0.0.1 and ::1, and for the portal
// names "portal.halvrin.example", "portal.halvrin-id.example" and the
// organisation "acme.halvrin.example" with its "dorv." and "meet." hosts,
// which a client reaches through ClientOptions::connect_to or a
// ConnectProxy) or plain. It runs on a
// thread of its own, picks a free port, answers from handlers registered by
// method and path, and records every request it read.
//
//   HttpsServer server;                            // https://127.0.0.1:<port>
//   server.on("POST", "/token", [](const HttpRequest& r) {
//       return HttpReply::json(200, R"({"access_token":"t"})");
//   });
//   ... client trusts TestCa::shared().ca_pem, calls server.url("/token") ...
//   EXPECT_EQ(server.requests().at(0).header("content-type"), "application/x-www-form-urlencoded");
//
// Unknown paths get 404. Connections are kept alive unless the client asks
// otherwise; "Expect: 100-continue" is answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target up to the first "?"
    std::string query;   // after the first "?", empty when none
    HeaderList headers;  // names as sent, in order, values without surrounding blanks
    std::string body;    // the content (de-chunked)

    // The first value of a header (name compared case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
    // How often the header occurs.
    std::size_t header_count(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    HeaderList headers;  // Content-Length is added unless given here
    std::string body;
    // Waits this long before answering (the request is already recorded).
    std::chrono::milliseconds delay{0};
    // Sends the status, the headers and half of the body, waits this long,
    // then sends the rest: for time-outs while a body is being read.
    std::chrono::milliseconds body_delay{0};
    // Closes the connection without answering.
    bool drop = false;
    // Keeps the answer open after the status and the headers (no length;
    // the connection closes at its end): every 50 ms writes what `stream`
    // returns, until it returns nothing or the server goes away. Server-sent
    // events are answered so.
    std::function<std::optional<std::string>()> stream;
    // Sends exactly these bytes instead of a formed answer, then closes.
    std::optional<std::string> raw;

    static HttpReply json(int status, std::string body);
    static HttpReply text(int status, std::string body);
    static HttpReply html(int status, std::string body);  // text/html
    // A redirect to `location` (status 301, 302, 303, 307 or 308).
    static HttpReply redirect(int status, std::string location);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpsServer {
public:
    struct Options {
        bool tls = true;
        // 0: a free port. Another port lets a test start a server again
        // where an earlier one listened.
        std::uint16_t port = 0;
    };
    HttpsServer();
    explicit HttpsServer(Options options);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Registers a handler. `method` "*" matches every method; a `path` ending
    // in "*" matches every path with that prefix, others match exactly
    // (without the query). A later registration for the same pair replaces
    // the earlier one; the first matching pair in registration order wins.
    void on(std::string method, std::string path, HttpHandler handler);
    void on(std::string method, std::string path, HttpReply reply);

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" (or "http://…" without TLS).
    std::string base_url() const;
    // base_url() followed by `path_and_query`.
    std::string url(std::string_view path_and_query) const;
    // The same with the host name "localhost".
    std::string localhost_url(std::string_view path_and_query) const;
    // The connect_to entry (core/http ClientOptions) that sends requests for
    // `host` on this server's port to it: "host:port:127.0.0.1:port".
    std::string connect_to(std::string_view host) const;
    // The PEM of the CA that issued the server's certificate.
    static const std::string& ca_pem();

    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests were recorded; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvrin::test
