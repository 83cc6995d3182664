// The portal's HTTP client against the loopback HTTPS fixture: redirects are
// answers, not followed; an oversized or late answer is an error.
#include "device/portal/portal.hpp"

#include "support/run_task.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace halvrin::device::portal {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpsServer;

http::ClientOptions test_options() {
    http::ClientOptions o = portal_client_options();
    o.extra_ca_pem = test::TestCa::shared().ca_pem;
    return o;
}

Result<http::Response, http::Error> send(const http::ClientOptions& o, http::Request request) {
    auto client = enrollment_http_client(o);
    EXPECT_TRUE(client.ok());
    const http::Client c = std::move(client).value();
    return test::run_task(c.send(std::move(request)));
}

http::Request request(std::string method, std::string url) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

TEST(PortalClient, RedirectIsTheAnswerAndNotFollowed) {
    HttpsServer server;
    server.on("POST", "/api/enroll/start", HttpReply::redirect(307, "https://127.0.0.1:1/elsewhere"));
    server.on("*", "/elsewhere", HttpReply::json(200, "{}"));
    http::ClientOptions o = test_options();
    o.follow_redirects = true;  // asked for, not granted
    auto r = send(o, request("POST", server.url("/api/enroll/start")));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(portal_status_error("enroll start", r->status), "enroll start: HTTP 307 Temporary Redirect");
    EXPECT_EQ(server.request_count(), 1u);
    // No header of the program's own.
    EXPECT_FALSE(server.requests().at(0).header("user-agent"));
    EXPECT_FALSE(server.requests().at(0).header("authorization"));
}

TEST(PortalClient, OversizedBodyIsNotTakenAsTheAnswer) {
    HttpsServer server;
    server.on("GET", "/big", HttpReply::json(200, R"({"status":")" + std::string(kMaxPortalBody, 'a') + R"("})"));
    auto r = send(test_options(), request("GET", server.url("/big")));
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(r->body_error);
    auto decoded = read_portal_status_response(*r);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), r->body_error->text);
}

TEST(PortalClient, LateAnswerIsTheSendingError) {
    HttpsServer server;
    HttpReply slow = HttpReply::json(200, R"({"status":"ready"})");
    slow.delay = 2s;
    server.on("GET", "/slow", slow);
    http::ClientOptions o = test_options();
    o.timeout = 300ms;
    const std::string url = server.url("/slow");
    auto r = send(o, request("GET", url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "error sending request for url (" + url + ")");
}

}  // namespace
}  // namespace halvrin::device::portal
