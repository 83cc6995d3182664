// Reachability checks against loopback HTTP(S) servers.
#include "app/shell/checks.hpp"
#include "support/run_task.hpp"
#include "support/https_server.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

namespace halvrin::app::shell {
namespace {

using test::HttpReply;
using test::HttpsServer;

// Runs the two reachability checks against real servers on the loopback address and compares their
// verdicts, and in places the requests that the servers recorded. run() is for checks that must
// end with a verdict, so an error there is itself a test failure; error_of() is for addresses that
// must be refused. The difference matters because check_server answers false for a malformed
// address, while check_url reports an error. Replies are registered before a check starts, since
// the check contacts the server at once.
bool run(rt::Task<Result<bool>> task) {
    auto r = test::run_task(std::move(task));
    if (!r) {
        ADD_FAILURE() << "unexpected error " << r.error();
        return false;
    }
    return *r;
}

// Success becomes a marker text, so one string comparison covers both outcomes.
std::string error_of(rt::Task<Result<bool>> task) {
    auto r = test::run_task(std::move(task));
    return r ? "(no error)" : r.error();
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system choose a free port. The acceptor closes when the function
    // returns, after the number has been read, so a connection to it finds no listener.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

TEST(CheckServer, StatusTableAfterRedirects) {
    HttpsServer server(HttpsServer::Options{.tls = false});
    // Success codes and 401 count as reachable, while 403, 404 and the 5xx codes do not.
    const std::pair<int, bool> statuses[] = {{200, true},  {204, true},  {299, true},  {401, true},
                                             {403, false}, {404, false}, {500, false}, {503, false}};
    // For 401, "/s401/api/auth/session" answers directly and "/r401/api/auth/session" redirects
    // there. Both must give the same verdict, so the status that counts is the one after the
    // redirect.
    for (auto [status, expected] : statuses) {
        auto base = "/s" + std::to_string(status);
        server.on("GET", base + "/api/auth/session", HttpReply::text(status, ""));
        server.on("GET", "/r" + std::to_string(status) + "/api/auth/session",
                  HttpReply::redirect(302, base + "/api/auth/session"));
        EXPECT_EQ(run(check_server(server.url(base))), expected) << status;
        EXPECT_EQ(run(check_server(server.url("/r" + std::to_string(status)))), expected) << "redirect " << status;
    }
    // The address is used as sent: a "/" at its end gives two slashes.
    server.clear_requests();
    EXPECT_FALSE(run(check_server(server.url("/s200/"))));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/s200//api/auth/session");
}

TEST(CheckServer, NetworkTroubleIsFalse) {
    HttpsServer tls;  // its certificate is from a CA the check does not trust
    tls.on("GET", "*", HttpReply::text(200, ""));
    HttpsServer slow(HttpsServer::Options{.tls = false});
    HttpReply late = HttpReply::text(200, "");
    // Longer than the check is willing to wait; a time limit raised above this would turn the row
    // true.
    late.delay = std::chrono::milliseconds(6500);
    slow.on("GET", "*", late);
    // In turn: empty, no scheme, a foreign scheme, a refused connection, an untrusted certificate
    // and a late answer. All must end as false and not as an error, which run() would report.
    const std::string cases[] = {
        "",
        "127.0.0.1",
        "ftp://127.0.0.1:" + std::to_string(closed_port()),
        "http://127.0.0.1:" + std::to_string(closed_port()),
        tls.base_url(),
        slow.base_url(),
    };
    for (const auto& url : cases) EXPECT_FALSE(run(check_server(url))) << url;
    // A redirect to another scheme is not followed.
    HttpsServer redirecting(HttpsServer::Options{.tls = false});
    redirecting.on("GET", "*", HttpReply::redirect(302, "file:///etc/passwd"));
    EXPECT_FALSE(run(check_server(redirecting.base_url())));
}

TEST(CheckUrl, HeadThenGetOnlyAfterAQuickFailure) {
    HttpsServer server(HttpsServer::Options{.tls = false});
    server.on("HEAD", "/404", HttpReply::text(404, ""));
    server.on("HEAD", "/405", HttpReply::text(405, ""));
    server.on("HEAD", "/503", HttpReply::text(503, ""));
    // The redirect is followed with HEAD again, so "/moved" records two HEAD requests and takes
    // the 404 of its target.
    server.on("HEAD", "/moved", HttpReply::redirect(301, "/404"));
    HttpReply drop;
    // A dropped request gives no status at all, and that is what leads to the second try with GET.
    drop.drop = true;
    server.on("HEAD", "/drop", drop);
    server.on("GET", "/drop", HttpReply::text(200, "ok"));
    server.on("HEAD", "/drop500", drop);
    server.on("GET", "/drop500", HttpReply::text(500, ""));
    // Answers 200 to whatever has no entry of its own. A needless GET after the 503 would
    // therefore succeed and break that row's expected false.
    server.on("*", "*", HttpReply::text(200, ""));

    // A HEAD answer of 404 or 405 already proves that a server is there, while 500 and 503 count
    // as failure. After a drop the GET's status decides.
    const struct {
        std::string path;
        bool expected;
        std::vector<std::string> methods;
    } cases[] = {
        {"/404", true, {"HEAD"}},
        {"/405", true, {"HEAD"}},
        {"/503", false, {"HEAD"}},
        {"/moved", true, {"HEAD", "HEAD"}},
        {"/drop", true, {"HEAD", "GET"}},
        {"/drop500", false, {"HEAD", "GET"}},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        EXPECT_EQ(run(check_url(server.url(c.path))), c.expected) << c.path;
        std::vector<std::string> methods;
        for (const auto& r : server.requests()) methods.push_back(r.method);
        EXPECT_EQ(methods, c.methods) << c.path;
    }
    EXPECT_TRUE(run(check_url("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/404")));
}

TEST(CheckUrl, RefusedAddressesAndUnreachableServers) {
    EXPECT_EQ(error_of(check_url("ftp://127.0.0.1/x")), "Nur http(s)-URLs werden geprueft");
    EXPECT_EQ(error_of(check_url("file:///etc/passwd")), "Nur http(s)-URLs werden geprueft");
    // Only the fact of an error is checked here, since the wording for an unparsable address is
    // left open.
    EXPECT_NE(error_of(check_url("no url at all")), "(no error)");

    HttpsServer slow(HttpsServer::Options{.tls = false});
    HttpReply late = HttpReply::text(200, "");
    late.delay = std::chrono::milliseconds(6500);
    slow.on("*", "*", late);
    EXPECT_FALSE(run(check_url(slow.url("/"))));
    EXPECT_EQ(slow.request_count(), 1u);  // a time-out gets no GET

    // An accepted address with no listener gives false, not an error.
    EXPECT_FALSE(run(check_url("http://127.0.0.1:" + std::to_string(closed_port()) + "/")));
}

}  // namespace
}  // namespace halvrin::app::shell
