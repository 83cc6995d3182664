// The DAV and directory relays against a local HTTPS server that records
// what arrives: method, header fields, body and bearer token, and the
// answers handed back; the refusals of bad header fields and plain-http hosts.
#include "mail/dav/directory.hpp"
#include "mail/dav/relay.hpp"

#include "support/https_server.hpp"
#include "support/error_text.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

using test::HttpReply;
using test::HttpsServer;

// Sends requests through the DAV and directory relays to loopback servers and compares what the
// server recorded with what the caller got back. This helper points an account at such a server,
// `deps_with_token` replaces the token lookup, and `dav` and `directory` run the relay task to its
// end. The server must be set up with its replies before a call, and its recorded requests are
// read afterwards. Refusal cases also check that no request arrived.
AccountConfig account_at(const HttpsServer& server, AuthMethod method = AuthMethod::oauth2) {
    AccountConfig a;
    a.id = "acc";
    a.email = "anna@x.org";
    a.auth_method = method;
    a.server_ca_pem = HttpsServer::ca_pem();
    a.dav_base_url = server.url("/remote.php/dav/");
    a.directory_url = server.url("/api/directory/users");
    return a;
}

// Only an oauth2 account gets a token. Other methods get a successful but empty answer, which
// differs from the failing getter used further down.
RelayDeps deps_with_token() {
    RelayDeps d;
    d.access_token = [](const AccountConfig& a, const std::optional<MailSecrets>&) -> rt::Task<Result<std::optional<std::string>>> {
        std::optional<std::string> token;
        if (a.auth_method == AuthMethod::oauth2) token = "tok-1";
        co_return token;
    };
    return d;
}

// No secrets are passed, so the bearer token can only come from the getter in `d`.
Result<DavResponse> dav(const AccountConfig& a, DavRequest r, RelayDeps d = deps_with_token()) {
    return test::run_task(dav_request(a, std::nullopt, std::move(r), std::move(d)));
}

TEST(DavRelay, ForwardsTheRequestWithTheBearerTokenAndReturnsTheAnswer) {
    HttpsServer server;
    HttpReply multistatus;
    multistatus.status = 207;
    multistatus.headers = {{"DAV", "1, 2, calendar-access"}, {"X-Name", "J\xC3\xBCrgen"}, {"ETag", "\"e1\""}};
    // The byte FF is not valid UTF-8. The body handed back must hold the replacement character EF
    // BF BD in its place.
    multistatus.body = "<multistatus>\xFF</multistatus>";
    server.on("PROPFIND", "/remote.php/dav/calendars/anna/", multistatus);

    DavRequest req;
    // The method is trimmed and put in upper case before it is sent, so the server must see
    // PROPFIND.
    req.method = " propfind ";
    // The base URL ends in a slash and the path begins with one, yet the recorded target has a
    // single slash at the join.
    req.path = "/calendars/anna/";
    // Mixes fields that must pass, such as the repeated Depth, with fields that belong to the
    // connection, the credentials or the message framing, which the relay drops or sets itself.
    req.headers = {{"Depth", "1"},
                   {"Content-Type", "application/xml; charset=utf-8"},
                   {"Depth", "0"},
                   {"Host", "evil.example"},
                   {"COOKIE", "session=1"},
                   {"Authorization", "Basic cGFnZQ=="},
                   {"Content-Length", "5"},
                   {"Transfer-Encoding", "chunked"},
                   {"Connection", "close"},
                   {"TE", "trailers"},
                   {"Upgrade", "h2c"},
                   {"Expect", "100-continue"},
                   {"Keep-Alive", "300"},
                   {"Proxy-Authorization", "Basic eA=="}};
    req.body = "<propfind xmlns=\"DAV:\"><prop/></propfind>";
    auto r = dav(account_at(server), req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 207);
    EXPECT_EQ(r->body, "<multistatus>\xEF\xBF\xBD</multistatus>");
    // Names come back in lower case. The X-Name value holds bytes outside ASCII and is expected as
    // an empty string, with its entry kept.
    const HeaderPairs expected_headers = {{"dav", "1, 2, calendar-access"}, {"x-name", ""}, {"etag", "\"e1\""}};
    HeaderPairs got;
    // Only the three fields set above are compared, so other fields in the answer do not matter.
    for (const auto& h : r->headers)
        if (h.first == "dav" || h.first == "x-name" || h.first == "etag") got.push_back(h);
    EXPECT_EQ(got, expected_headers);

    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PROPFIND");
    EXPECT_EQ(seen.target, "/remote.php/dav/calendars/anna/");
    EXPECT_EQ(seen.body, *req.body);
    // The caller's own Authorization must be replaced by the token. A count of one shows that the
    // two were not sent side by side.
    EXPECT_EQ(seen.header_count("authorization"), 1u);
    EXPECT_EQ(seen.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    // The length follows from the body actually sent and not from the "5" among the caller's
    // fields.
    EXPECT_EQ(seen.header("content-length"), std::to_string(req.body->size()));
    EXPECT_EQ(seen.header("user-agent"), "Halvrin.Dorv/1.6.15");
    EXPECT_EQ(seen.header("content-type"), "application/xml; charset=utf-8");
    // Collects each Depth value in the order of arrival, because a lookup by name could not show
    // that both were forwarded.
    std::vector<std::string> depths;
    for (const auto& [n, v] : seen.headers)
        if (n == "Depth") depths.push_back(v);
    EXPECT_EQ(depths, (std::vector<std::string>{"1", "0"}));
    for (const char* dropped : {"cookie", "transfer-encoding", "te", "upgrade", "expect", "keep-alive", "proxy-authorization"})
        EXPECT_FALSE(seen.header(dropped)) << dropped;
    // A Connection field may be present, so only the caller's value "close" is ruled out.
    EXPECT_NE(seen.header("connection").value_or(""), "close");
}

TEST(DavRelay, ReturnsEveryStatusAsItCame) {
    HttpsServer server;
    // The 301 must reach the caller with its Location, which means that the relay does not follow
    // the redirect.
    server.on("GET", "/remote.php/dav/moved", HttpReply::redirect(301, "https://elsewhere.example/x"));
    server.on("GET", "/remote.php/dav/missing", HttpReply::text(404, "no"));
    server.on("HEAD", "/remote.php/dav/x", HttpReply::text(200, "not sent for HEAD"));
    // Answers whatever no earlier route matches; the REPORT request at the end gets its 500 from
    // here.
    server.on("*", "*", HttpReply::text(500, "boom"));

    auto moved = dav(account_at(server), {"GET", "/moved", {}, std::nullopt});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->status, 301);
    bool has_location = false;
    for (const auto& [n, v] : moved->headers) has_location |= n == "location" && v == "https://elsewhere.example/x";
    EXPECT_TRUE(has_location);

    auto missing = dav(account_at(server), {"GET", "/missing", {}, std::nullopt});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no");

    auto head = dav(account_at(server), {"HEAD", "/x", {}, std::nullopt});
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");

    // A client-certificate account sends no credential at all.
    auto cert = dav(account_at(server, AuthMethod::client_cert), {"REPORT", "/y", {}, "<r/>"});
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->status, 500);
    // Four calls and four requests, so the 500 did not cause a second try.
    EXPECT_EQ(server.request_count(), 4u);
    EXPECT_FALSE(server.requests().back().header("authorization"));
}

TEST(DavRelay, RefusesWhatWouldChangeTheRequestAndReportsFailures) {
    HttpsServer server;
    // The 5000 bytes exceed the bound of 1000 that `small` sets, while the other cases keep the
    // default bound.
    HttpReply big = HttpReply::text(200, std::string(5000, 'x'));
    server.on("*", "/remote.php/dav/big", big);
    server.on("*", "*", HttpReply::text(200, "ok"));
    HttpsServer plain(HttpsServer::Options{.tls = false});
    plain.on("*", "*", HttpReply::text(200, "plain"));

    auto no_base = account_at(server);
    // A base URL of blanks only counts as none.
    no_base.dav_base_url = "  ";
    auto foreign_http = account_at(server);
    foreign_http.dav_base_url = "http://dav.example.org/remote.php/dav";
    auto local_http = account_at(plain);
    auto bad_ca = account_at(server);
    // The PEM frame is intact but its content is no certificate, so the failure comes from reading
    // it and not from finding the frame.
    bad_ca.server_ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    auto untrusted = account_at(server);
    // Without the extra CA the client has no reason to accept the test server's certificate, and
    // the TLS handshake fails before any HTTP request.
    untrusted.server_ca_pem.reset();
    RelayDeps small = deps_with_token();
    small.settings.max_body_bytes = 1000;
    RelayDeps refusing = deps_with_token();
    refusing.access_token = [](const AccountConfig&, const std::optional<MailSecrets>&) -> rt::Task<Result<std::optional<std::string>>> {
        co_return fail("no stored OAuth token; please log in");
    };

    // The field under test comes second, after a valid Depth, so checking only the first field
    // would not be enough.
    const auto with_header = [](std::string name, std::string value) {
        return DavRequest{"GET", "/x", {{"Depth", "1"}, {std::move(name), std::move(value)}}, std::nullopt};
    };
    struct Case {
        const char* name;
        AccountConfig account;
        DavRequest req;
        RelayDeps deps;
        std::string error;  // ending in "…": a prefix; "" : succeeds
    };
    // Some rows also fix the order of the checks: the first uses COPY, which the second refuses,
    // yet expects the error about the missing base URL. The method error repeats the method as
    // sent, with its leading blank. "%2E%2e" is an encoded "..", so the path is judged in decoded
    // form. Plain http is refused for another host but accepted for the local machine.
    const Case cases[] = {
        {"no base URL", no_base, {"COPY", "/x", {}, std::nullopt}, deps_with_token(), "Konto hat keine dav_base_url"},
        {"method not allowed, named as sent", account_at(server), {" copy", "/x", {}, std::nullopt}, deps_with_token(),
         "DAV-Methode  copy nicht erlaubt"},
        {"traversal", account_at(server), {"GET", "/a/%2E%2e/b", {}, std::nullopt}, deps_with_token(),
         "Pfad-Traversal ('..') ist nicht erlaubt"},
        {"header name with a blank", account_at(server), with_header("Depth ", "1"), deps_with_token(),
         "DAV-Request fehlgeschlagen: builder error: invalid HTTP header name"},
        {"header name with a colon", account_at(server), with_header("X-A: b\r\nX-Evil", "1"), deps_with_token(),
         "DAV-Request fehlgeschlagen: builder error: invalid HTTP header name"},
        {"header value with CR LF", account_at(server), with_header("X-A", "1\r\nX-Evil: 1"), deps_with_token(),
         "DAV-Request fehlgeschlagen: builder error: invalid HTTP header value"},
        {"header value with NUL", account_at(server), with_header("X-A", std::string("a\0b", 3)), deps_with_token(),
         "DAV-Request fehlgeschlagen: builder error: invalid HTTP header value"},
        {"header value with another control", account_at(server), with_header("X-A", "a\x1b"), deps_with_token(),
         "DAV-Request fehlgeschlagen: builder error: invalid HTTP header value"},
        {"plain http to another host", foreign_http, {"GET", "/x", {}, std::nullopt}, deps_with_token(),
         "dav_base_url muss https sein"},
        {"token getter fails", account_at(server), {"GET", "/x", {}, std::nullopt}, refusing,
         "no stored OAuth token; please log in"},
        {"server CA unusable", bad_ca, {"GET", "/x", {}, std::nullopt}, deps_with_token(), "server_ca_pem ungueltig: …"},
        {"server not trusted", untrusted, {"GET", "/x", {}, std::nullopt}, deps_with_token(),
         "DAV-Request fehlgeschlagen: error sending request for url (…"},
        {"body beyond the bound", account_at(server), {"GET", "/big", {}, std::nullopt}, small,
         "DAV-Antwort lesen: response body larger than 1000 bytes"},
        {"plain http to the local machine", local_http, {"GET", "/x", {}, std::nullopt}, deps_with_token(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases, so its record is emptied to make the count below
        // apply to this case alone.
        server.clear_requests();
        auto r = dav(c.account, c.req, c.deps);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->body, "plain");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(test::error_matches(r.error(), c.error));
        // The size bound can only be exceeded once an answer arrives, so this case does reach the
        // server. The other failures must occur before a request is recorded.
        if (std::string(c.name) != "body beyond the bound") {
            EXPECT_EQ(server.request_count(), 0u);
        }
    }
}

Result<DavResponse> directory(const AccountConfig& a, RelayDeps d = deps_with_token()) {
    return test::run_task(directory_request(a, std::nullopt, std::move(d)));
}

TEST(DirectoryRelay, FetchesTheUsersWithTheTokenAndReturnsStatusAndBody) {
    HttpsServer server;
    HttpReply users = HttpReply::json(200, R"([{"email":"anna@x.org"}])");
    // An extra field in the server's answer, so that the empty header list expected below shows
    // fields being left out and not merely absent.
    users.headers.emplace_back("X-Extra", "1");
    server.on("GET", "/api/directory/users", users);
    auto r = directory(account_at(server));
    ASSERT_TRUE(r) << r.error();
    // Compares the JSON text that is handed on: the user list stays a string inside it, with its
    // quotes escaped, and is not embedded as JSON.
    EXPECT_EQ(write_dav_response(*r), R"({"status":200,"headers":[],"body":"[{\"email\":\"anna@x.org\"}]"})");
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/directory/users");
    EXPECT_EQ(seen.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen.header("accept"), "application/json");
    EXPECT_EQ(seen.header("user-agent"), "Halvrin.Dorv/1.6.15");
    EXPECT_EQ(seen.body, "");

    for (const auto& reply : {HttpReply::text(401, "login"), HttpReply::redirect(302, "https://elsewhere.example/")}) {
        // Registers a new reply for the same route. The status check in this loop relies on it
        // taking the place of the earlier one.
        server.on("GET", "/api/directory/users", reply);
        server.clear_requests();
        auto again = directory(account_at(server));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->status, reply.status);
        EXPECT_TRUE(again->headers.empty());
        // One request per call shows that a 401 is not tried again.
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(DirectoryRelay, RefusesAccountsItCannotServe) {
    HttpsServer server;
    server.on("*", "*", HttpReply::text(200, "x"));
    auto none = account_at(server);
    none.directory_url = " ";
    auto http_elsewhere = account_at(server);
    http_elsewhere.directory_url = "http://dir.example.org/api/directory/users";
    auto cert = account_at(server, AuthMethod::client_cert);
    auto cert_bad_url = cert;
    // This account has two faults, no token and a trailing slash in the URL. The expected message
    // names the URL, which fixes the order of the checks.
    cert_bad_url.directory_url = server.url("/api/directory/users/");
    auto dead = account_at(server);
    // Nothing is expected to listen on this port, so the connection itself fails although the URL
    // passes the checks.
    dead.directory_url = "https://127.0.0.1:1/api/directory/users";
    struct Case {
        const char* name;
        AccountConfig account;
        std::string error;
    };
    const Case cases[] = {
        {"no directory_url", none, "Konto hat keine directory_url"},
        {"plain http elsewhere", http_elsewhere, "directory_url muss https sein"},
        {"client certificate account", cert, "Organisationsverzeichnis braucht ein OAuth-Token"},
        {"the URL is judged first", cert_bad_url, "directory_url muss auf /api/directory/users zeigen"},
        {"nobody listens", dead, "Verzeichnis-Abruf fehlgeschlagen: error sending request for url (…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = directory(c.account);
        ASSERT_FALSE(r);
        EXPECT_TRUE(test::error_matches(r.error(), c.error));
    }
    // Counted over the whole table: the first four accounts are refused before sending, and the
    // last one points to another port.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace halvrin::mail
