// The HTTP client against the loopback HTTP(S) fixture.
#include "core/http/client.hpp"

#include "support/run_task.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace halvrin::http {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;
using test::HttpsServer;

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
Client make_client(ClientOptions o = {}) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

ClientOptions trusting_test_ca() {
    ClientOptions o;
    o.extra_ca_pem = test::TestCa::shared().ca_pem;
    return o;
}

// Drives the asynchronous send to its end, so the tests can read as plain sequences. The request
// is taken by value, which lets a caller go on using its own copy, for instance to build the
// expected error text from req.url.
Result<Response, Error> run(const Client& client, Request request) {
    return test::run_task(client.send(std::move(request)));
}

// Sets no method, so the tests rely on a default Request being a GET; several routes below are
// registered for "GET" alone.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

TEST(HttpClient, GivesStatusHeadersAndBodyOfTheAnswer) {
    HttpsServer server;
    HttpReply reply;
    reply.status = 207;
    reply.headers = {{"DAV", "1, 2"}, {"X-Multi", "one"}, {"X-Multi", "two"}, {"Content-Type", "text/xml"}};
    // 14 characters of markup and one 0xff byte make 15. That byte is not valid UTF-8, so the body
    // must pass through as raw bytes.
    reply.body = std::string("<multistatus/>\xff", 15);
    server.on("*", "/dav/*", reply);
    const Client client = make_client(trusting_test_ca());

    auto r = run(client, get(server.url("/dav/calendars/u1/?x=1")));
    ASSERT_TRUE(r.ok()) << r.error().text << " / " << r.error().detail;
    EXPECT_EQ(r->status, 207);
    EXPECT_EQ(r->body, reply.body);
    EXPECT_FALSE(r->body_error);
    // Names arrive in lower case, while a repeated header stays as two entries in the order sent
    // instead of being joined.
    const HeaderList expected_subset = {{"dav", "1, 2"}, {"x-multi", "one"}, {"x-multi", "two"}, {"content-type", "text/xml"}};
    HeaderList ours;
    // Leaves out headers the fixture adds by itself, such as Content-Length, so the comparison
    // does not depend on them.
    for (const auto& h : r->headers)
        if (h.first == "dav" || h.first == "x-multi" || h.first == "content-type") ours.push_back(h);
    EXPECT_EQ(ours, expected_subset);
    // The lookup ignores case: the name is asked for in mixed case. The value 15 matches the body
    // length above.
    EXPECT_EQ(r->header("Content-Length"), "15");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/dav/calendars/u1/");
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].header_count("user-agent"), 0u);  // none unless configured
}

TEST(HttpClient, SendsEveryMethodWithItsBodyAndHeadersInOrder) {
    HttpsServer server;
    server.on("*", "/x", [](const HttpRequest& r) { return HttpReply::text(200, "echo " + r.method); });
    const Client client = make_client(trusting_test_ca());
    // An absent body and an empty one are separate inputs, so POST is tried with "" as well as
    // with content, while GET and others pass no body at all.
    const struct {
        std::string method;
        std::optional<std::string> body;
    } cases[] = {
        {"GET", std::nullopt},          {"HEAD", std::nullopt},
        {"POST", std::string("")},      {"POST", std::string("p")},
        {"PUT", std::string("BEGIN:VCALENDAR")}, {"DELETE", std::nullopt},
        {"PROPFIND", std::string("<propfind/>")}, {"REPORT", std::string("<report/>")},
        {"MKCALENDAR", std::nullopt},   {"OPTIONS", std::nullopt},
    };
    for (const auto& c : cases) {
        // Emptying the log makes the count of one below apply to this call alone, which also shows
        // that nothing was sent twice.
        server.clear_requests();
        Request req = get(server.url("/x"));
        req.method = c.method;
        req.body = c.body;
        // The repeated name must reach the server as two lines in this order, and the header with
        // an empty value must be sent, not dropped.
        req.headers = {{"Depth", "1"}, {"Depth", "infinity"}, {"X-Empty", ""}};
        auto r = run(client, req);
        ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().text << " / " << r.error().detail;
        EXPECT_EQ(r->status, 200);
        // The handler writes an echo for HEAD as well, but an answer to HEAD carries no body, so
        // the client must return an empty one and not wait for the announced length.
        EXPECT_EQ(r->body, c.method == "HEAD" ? "" : "echo " + c.method);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u) << c.method;
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.body.value_or(""));
        HeaderList depth;
        // Names are compared exactly here, so the spelling the caller chose has to survive the
        // trip.
        for (const auto& h : seen[0].headers)
            if (h.first == "Depth" || h.first == "X-Empty") depth.push_back(h);
        EXPECT_EQ(depth, (HeaderList{{"Depth", "1"}, {"Depth", "infinity"}, {"X-Empty", ""}})) << c.method;
        // Neither a Content-Type nor an Expect the caller did not ask for.
        EXPECT_EQ(seen[0].header_count("content-type"), 0u) << c.method;
        EXPECT_EQ(seen[0].header_count("expect"), 0u) << c.method;
    }
}

TEST(HttpClient, SendsJsonAndFormBodiesWithTheirTypeAndNoExpect) {
    HttpsServer server(HttpsServer::Options{.tls = false});
    server.on("POST", "/token", HttpReply::json(200, "{}"));
    ClientOptions o;
    o.user_agent = "Halvrin.Dorv/1.6.15";
    const Client client = make_client(o);

    // 2 << 20 is 2,097,152 bytes, or 2 MiB.
    const std::string big(2 << 20, 'x');  // large bodies would normally ask "Expect: 100-continue"
    // In the form row the value "r t/=" becomes "r+t%2F%3D": the blank turns into a plus sign, and
    // the slash and equals sign are percent-encoded so they cannot be taken for separators.
    const struct {
        Request req;
        std::string type, body;
    } cases[] = {
        {Request::json("POST", server.url("/token"), R"({"email":"a@b.example"})"), "application/json",
         R"({"email":"a@b.example"})"},
        {Request::form("POST", server.url("/token"), {{"grant_type", "refresh_token"}, {"refresh_token", "r t/="}}),
         "application/x-www-form-urlencoded", "grant_type=refresh_token&refresh_token=r+t%2F%3D"},
        {Request::json("POST", server.url("/token"), big), "application/json", big},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        auto r = run(client, c.req);
        ASSERT_TRUE(r.ok()) << r.error().text << " / " << r.error().detail;
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("content-type"), c.type);
        EXPECT_EQ(seen[0].header_count("content-type"), 1u);
        EXPECT_EQ(seen[0].body.size(), c.body.size());
        // A plain truth test with 80-byte excerpts keeps a mismatch from printing both 2 MiB
        // bodies.
        EXPECT_TRUE(seen[0].body == c.body) << seen[0].body.substr(0, 80) << " vs " << c.body.substr(0, 80);
        EXPECT_EQ(seen[0].header_count("expect"), 0u);
        EXPECT_EQ(seen[0].header("user-agent"), "Halvrin.Dorv/1.6.15");
    }
}

TEST(HttpClient, TrustsTheExtraCaAndRefusesUnknownOnes) {
    HttpsServer server;
    server.on("GET", "/", HttpReply::text(200, "hello"));

    ClientOptions unrelated;
    unrelated.extra_ca_pem = test::TestCa::other().ca_pem;
    const struct {
        const char* what;
        ClientOptions options;
        bool reachable;
    } cases[] = {
        {"system roots only", ClientOptions{}, false},
        {"another CA", unrelated, false},
        {"the issuing CA", trusting_test_ca(), true},
    };
    for (const auto& c : cases) {
        const Client client = make_client(c.options);
        // Both spellings of the server's address are tried, since the certificate has to match
        // whichever one the URL uses.
        for (const auto& url : {server.url("/"), server.localhost_url("/")}) {
            auto r = run(client, get(url));
            if (c.reachable) {
                ASSERT_TRUE(r.ok()) << c.what << " " << url << ": " << r.error().detail;
                EXPECT_EQ(r->body, "hello");
            } else {
                ASSERT_FALSE(r.ok()) << c.what << " " << url;
                EXPECT_EQ(r.error().kind, ErrorKind::tls) << c.what << ": " << r.error().detail;
                // A failed certificate check has its own kind but still counts as a connection
                // failure: the request itself was never sent.
                EXPECT_TRUE(r.error().is_connect());
                EXPECT_EQ(r.error().text, "error sending request for url (" + url + ")");
            }
        }
    }
    // Trust given to one client does not leak into a client made later.
    auto r = run(make_client(), get(server.url("/")));
    // The last client in the table trusted the issuing CA, so trust kept for the whole process
    // would let this call succeed.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::tls);
}

TEST(HttpClient, ConnectToReachesALoopbackServerUnderAnotherName) {
    HttpsServer server;
    // Echoes the Host header, so the body shows which name the client put into the request.
    server.on("GET", "/who", [](const test::HttpRequest& r) { return HttpReply::text(200, r.header("host").value_or("")); });
    const std::string port = std::to_string(server.port());
    const std::string url = "https://portal.halvrin.example:" + port + "/who";

    ClientOptions o = trusting_test_ca();
    // Redirects the connection for this one name to the fixture; the URL itself is left alone.
    o.connect_to = {server.connect_to("portal.halvrin.example")};
    auto r = run(make_client(o), get(url));
    ASSERT_TRUE(r.ok()) << r.error().text << " / " << r.error().detail;
    // The URL's name is what the server hears and what the certificate is checked for.
    EXPECT_EQ(r->body, "portal.halvrin.example:" + port);

    // A name the certificate does not carry fails its check though it connects.
    ClientOptions other = trusting_test_ca();
    other.connect_to = {server.connect_to("elsewhere.halvrin.example")};
    auto refused = run(make_client(other), get("https://elsewhere.halvrin.example:" + port + "/who"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().detail;

    // Without the entry the name is looked up as usual (and does not exist).
    auto unresolved = run(make_client(trusting_test_ca()), get(url));
    ASSERT_FALSE(unresolved.ok());
    // A failed name lookup is reported as a connect error, not as one of TLS as in the case
    // before.
    EXPECT_EQ(unresolved.error().kind, ErrorKind::connect) << unresolved.error().detail;
}

TEST(HttpClient, TimeOutCoversConnectingAnswerAndBody) {
    HttpsServer server;
    HttpReply slow_answer = HttpReply::text(200, "late");
    slow_answer.delay = 5s;
    HttpReply slow_body = HttpReply::text(200, std::string(1000, 'b'));
    slow_body.body_delay = 8s;
    server.on("GET", "/slow-answer", slow_answer);
    server.on("GET", "/slow-body", slow_body);
    ClientOptions o = trusting_test_ca();
    // Longer than both delays, 5 s and 8 s. If the per-call limits of 500 ms and 3 s were ignored,
    // both calls would finish normally and the checks below would fail.
    o.timeout = 10s;
    const Client client = make_client(o);

    Request req = get(server.url("/slow-answer"));
    req.timeout = 500ms;  // per call, shorter than the client's
    auto r = run(client, req);
    // Time ran out before any status line, so there is no response to return and the whole call is
    // an error.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_timeout()) << r.error().detail;
    EXPECT_EQ(r.error().text, "error sending request for url (" + req.url + ")");

    // Status and headers arrived, the body did not: an answer with a body error.
    // (long enough for a TLS handshake on a loaded machine, far below the body's delay)
    req = get(server.url("/slow-body"));
    req.timeout = 3s;
    r = run(client, req);
    // Callers must look at body_error as well as ok(): here the call succeeds with status 200
    // although the body is incomplete.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_TRUE(r->body_error->is_timeout());
}

TEST(HttpClient, FollowsRedirectsOnlyWithinHttpAndOnlyWhenAsked) {
    HttpsServer server;
    server.on("GET", "/final", HttpReply::text(200, "final"));
    server.on("GET", "/moved", HttpReply::redirect(302, "/final"));
    server.on("GET", "/to-ftp", HttpReply::redirect(302, "ftp://127.0.0.1/file"));
    server.on("GET", "/to-file", HttpReply::redirect(301, "file:///etc/passwd"));
    // Points at itself, so the call can end just by the client giving up after some number of
    // hops.
    server.on("GET", "/loop", HttpReply::redirect(307, "/loop"));
    const Client client = make_client(trusting_test_ca());

    auto r = run(client, get(server.url("/moved")));
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "final");

    // With following switched off, the 302 is an ordinary answer and the Location value is handed
    // over as the server wrote it, not resolved to a full URL.
    Request manual = get(server.url("/moved"));
    manual.follow_redirects = false;
    r = run(client, manual);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/final");

    for (const char* path : {"/to-ftp", "/to-file", "/loop"}) {
        r = run(client, get(server.url(path)));
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::redirect) << path << ": " << r.error().detail;
        // The text names the URL that answered with the redirect, not the ftp or file target it
        // pointed to.
        EXPECT_EQ(r.error().text, "error following redirect for url (" + server.url(path) + ")");
    }
}

TEST(HttpClient, StopsReadingABodyLargerThanTheLimit) {
    HttpsServer server(HttpsServer::Options{.tls = false});
    server.on("GET", "/100", HttpReply::text(200, std::string(100, 'a')));
    server.on("GET", "/101", HttpReply::text(200, std::string(101, 'a')));
    ClientOptions o;
    // The limit is inclusive: 100 bytes pass whole, 101 do not.
    o.max_body_bytes = 100;
    const Client client = make_client(o);

    auto r = run(client, get(server.url("/100")));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->body_error);
    EXPECT_EQ(r->body.size(), 100u);

    r = run(client, get(server.url("/101")));
    // As with a time-out during the body, going over the limit keeps the status and reports the
    // trouble in body_error.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body_error->kind, ErrorKind::body_too_large);
    EXPECT_EQ(r->body_error->text, "response body larger than 100 bytes");

    Request unlimited = get(server.url("/101"));
    // Zero means no limit, and the value on the request wins over the client's 100.
    unlimited.max_body_bytes = 0;
    r = run(client, unlimited);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->body_error);
}

TEST(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
    HttpsServer server(HttpsServer::Options{.tls = false});
    // The fixture would answer any method and path with 200, so a refusal below can come just from
    // the client's own checks.
    server.on("*", "/*", HttpReply::text(200, "ok"));
    const Client client = make_client();
    auto with_header = [&](std::string name, std::string value) {
        Request r = get(server.url("/x"));
        r.headers = {{std::move(name), std::move(value)}};
        return r;
    };
    Request bad_method = get(server.url("/x"));
    // The CR LF would end the request line early and turn the rest into a header line of its own.
    bad_method.method = "GET /evil HTTP/1.1\r\nX:";
    // The NUL row writes "1\0" "2" as two literals because "\02" would be read as a single octal
    // escape, and gives the length 3 so the string does not stop at the NUL.
    const struct {
        const char* what;
        Request req;
    } cases[] = {
        {"CR LF in a value", with_header("X-A", "1\r\nX-Injected: 1")},
        {"NUL in a value", with_header("X-A", std::string("1\0" "2", 3))},
        {"blank at the end of a name", with_header("Depth ", "1")},
        {"method with blanks", bad_method},
        {"ftp URL", get("ftp://127.0.0.1/x")},
        {"file URL", get("file:///etc/passwd")},
        {"empty URL", get("")},
        {"no scheme", get("127.0.0.1/x")},
        {"line break in URL", get(server.url("/x\r\nX: 1"))},
    };
    for (const auto& c : cases) {
        auto r = run(client, c.req);
        ASSERT_FALSE(r.ok()) << c.what;
        // Such faults have the kind request and do not count as connection failures, so they can
        // be told apart from a server that is out of reach.
        EXPECT_EQ(r.error().kind, ErrorKind::request) << c.what;
        EXPECT_FALSE(r.error().is_connect()) << c.what;
    }
    // Checked once after the loop: none of the cases may have reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ReportsUnreachableAndSilentServers) {
    std::string closed_url;
    {
        // The inner block destroys this server and frees its port before the client calls, which
        // leaves a well-formed URL with nobody listening.
        HttpsServer gone(HttpsServer::Options{.tls = false});
        closed_url = gone.url("/");
    }
    HttpsServer server(HttpsServer::Options{.tls = false});
    HttpReply drop;
    // Makes the fixture break off without an answer after the connection is up.
    drop.drop = true;
    server.on("GET", "/drop", drop);
    const Client client = make_client();

    auto r = run(client, get(closed_url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::connect) << r.error().detail;
    EXPECT_EQ(r.error().text, "error sending request for url (" + closed_url + ")");

    // The top-level name "invalid" is reserved and never resolves, so this takes the lookup
    // failure path without depending on a real host.
    r = run(client, get("http://name.invalid/"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_connect()) << r.error().detail;

    r = run(client, get(server.url("/drop")));
    ASSERT_FALSE(r.ok());
    // The connection had been made, so this is neither a connect failure nor a time-out; the
    // server may already have seen the request.
    EXPECT_FALSE(r.error().is_connect());
    EXPECT_FALSE(r.error().is_timeout());
    EXPECT_EQ(r.error().text, "error sending request for url (" + server.url("/drop") + ")");
}

TEST(HttpClient, ManyCallsAtOnceShareNothing) {
    HttpsServer server;
    server.on("GET", "/n", [](const HttpRequest& r) { return HttpReply::text(200, r.query); });
    const Client client = make_client(trusting_test_ca());
    // Declared after server and client and so destroyed before them. Futures from std::async wait
    // for their thread in the destructor, so an early return from a failed ASSERT cannot leave a
    // call running on a destroyed client.
    std::vector<std::future<Result<Response, Error>>> calls;
    // launch::async forces a thread per call instead of deferring the work to get(). The lambda
    // copies i because the loop changes it while the threads run; client and server are shared by
    // reference.
    for (int i = 0; i < 16; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] { return run(client, get(server.url("/n?" + std::to_string(i)))); }));
    for (int i = 0; i < 16; ++i) {
        auto r = calls[static_cast<size_t>(i)].get();
        ASSERT_TRUE(r.ok()) << r.error().detail;
        // The server echoes the query, so an answer handed to the wrong call would show as a wrong
        // number.
        EXPECT_EQ(r->body, std::to_string(i));
    }
}

}  // namespace
}  // namespace halvrin::http
