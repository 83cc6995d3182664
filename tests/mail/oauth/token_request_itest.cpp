// The token endpoint call against a local HTTPS server: what it sends, how it
// reads the answer into a token set, and its error texts.
#include "mail/oauth/token_request.hpp"

#include "support/https_server.hpp"
#include "support/identity_provider.hpp"
#include "support/error_text.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace halvrin::mail {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpsServer;

// The path the client has to derive from the issuer /realms/t. The servers that register only this
// path would not give their prepared answer to a call elsewhere.
const std::string kPath = "/realms/t/protocol/openid-connect/token";

// The clock stands still at 1000, so expiry times can be compared exactly: an expires_in of 3600
// must give 4600.
TokenEndpointSettings trusting_test_ca() {
    TokenEndpointSettings s;
    s.extra_ca_pem = HttpsServer::ca_pem();
    s.now = [] { return std::uint64_t{1000}; };
    return s;
}

// Sends the same refresh grant each time, for tests in which only the answer or the settings
// matter. It blocks until the call has ended, so the caller's server stays alive throughout.
Result<TokenSet> request(HttpsServer& server, TokenEndpointSettings settings = trusting_test_ca(),
                         std::string issuer_suffix = "") {
    return test::run_task(token_request(server.url("/realms/t") + issuer_suffix, "halvrin",
                                        refresh_token_form("r-1", "halvrin"), std::move(settings)));
}

TEST(TokenRequest, PostsTheFormAndBuildsTheTokenSet) {
    HttpsServer server;
    server.on("POST", kPath,
              HttpReply::json(200, R"({"access_token":"acc","refresh_token":"ref","expires_in":3600,"id_token":")" +
                                       test::fixture_jwt(R"({"email":"Anna@x.org","mail_aliases":"B@x.org"})") +
                                       R"(","scope":"openid"})"));
    // The extra slashes must vanish both from the path called and from the issuer kept in the set.
    // The code "c 1/" and the verifier "v~" contain characters that form encoding has to change.
    auto set = test::run_task(token_request(server.url("/realms/t///"), "halvrin",
                                            authorization_code_form("c 1/", "http://127.0.0.1:5/callback", "halvrin", "v~"),
                                            trusting_test_ca()));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->access_token, "acc");
    EXPECT_EQ(set->refresh_token, "ref");
    EXPECT_EQ(set->expires_at, 4600u);
    EXPECT_EQ(set->email, "Anna@x.org");
    EXPECT_EQ(set->aliases, std::vector<std::string>{"b@x.org"});
    EXPECT_EQ(set->issuer, server.url("/realms/t"));
    EXPECT_EQ(set->client_id, "halvrin");

    ASSERT_EQ(server.request_count(), 1u);
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kPath);
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    // Form encoding turns a blank into + and, unlike ordinary URL encoding, also escapes the tilde
    // as %7E. The comparison fixes the order of the fields as well.
    EXPECT_EQ(r.body,
              "grant_type=authorization_code&code=c+1%2F&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
              "&client_id=halvrin&code_verifier=v%7E");
    // The client names itself by client_id in the body alone and sends no credentials in a header.
    EXPECT_FALSE(r.header("authorization"));
}

TEST(TokenRequest, TakesExpiryAndClaimsAsTheAnswerGivesThem) {
    using Aliases = std::vector<std::string>;
    // Carries both claims, so a row shows by its result whether a value came from the ID token or
    // from here.
    const std::string access_with_claims = test::fixture_jwt(R"({"email":"from-access@x.org","mail_aliases":["a@x.org"]})");
    struct Case {
        const char* name;
        std::string body;
        std::uint64_t expires_at;
        std::optional<std::string> refresh, email;
        Aliases aliases;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"no expires_in, no refresh token, opaque token", R"({"access_token":"opaque-access"})", 1300, std::nullopt,
         std::nullopt, {}},
        {"expires_in null", R"({"access_token":"x","expires_in":null})", 1300, std::nullopt, std::nullopt, {}},
        {"expires_in 0", R"({"access_token":"x","expires_in":0})", 1000, std::nullopt, std::nullopt, {}},
        {"expires_in at the top of u64 saturates", R"({"access_token":"x","expires_in":18446744073709551615})", max,
         std::nullopt, std::nullopt, {}},
        {"claims from the access token without an ID token",
         R"({"access_token":")" + access_with_claims + R"(","refresh_token":"r"})", 1300, "r", "from-access@x.org",
         {"a@x.org"}},
        {"ID token email of another type falls back to the access token",
         R"({"access_token":")" + access_with_claims + R"(","id_token":")" +
             test::fixture_jwt(R"({"email":5,"mail_aliases":"c@x.org"})") + R"("})",
         1300, std::nullopt, "from-access@x.org", {"c@x.org"}},
        {"empty ID token email and aliases all dropped stay as they are",
         R"({"access_token":")" + access_with_claims + R"(","id_token":")" +
             test::fixture_jwt(R"({"email":"","mail_aliases":"nobody"})") + R"("})",
         1300, std::nullopt, "", {}},
        {"unreadable ID token payload", R"({"access_token":")" + access_with_claims + R"(","id_token":"a.b=.c"})", 1300,
         std::nullopt, "from-access@x.org", {"a@x.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server;
        server.on("POST", kPath, HttpReply::json(200, c.body));
        auto set = request(server);
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(set->expires_at, c.expires_at);
        EXPECT_EQ(set->refresh_token, c.refresh);
        EXPECT_EQ(set->email, c.email);
        EXPECT_EQ(set->aliases, c.aliases);
    }
}

TEST(TokenRequest, ReportsHttpErrorsBadAnswersAndRefusedGrants) {
    const std::string refused = R"({"error":"invalid_grant","error_description":"Token is not active"})";
    struct Case {
        const char* name;
        HttpReply reply;
        std::string error;  // ending in "…": a prefix
    };
    HttpReply dropped;
    dropped.drop = true;
    HttpReply slow = HttpReply::json(200, R"({"access_token":"x"})");
    slow.delay = 10s;  // far beyond the time-out below, which leaves room for a slow handshake
    // Error bodies are quoted in the message, with the invalid byte FF replaced by U+FFFD, encoded
    // as EF BF BD. A 200 answer that cannot be read gets one general text without its content. The
    // oversized body is well-formed JSON, so its 1,100,000 letters against the limit of 1,048,576
    // bytes are the only reason to refuse it. A dropped connection and a time-out share the same
    // prefix.
    const Case cases[] = {
        {"refused grant", HttpReply::json(400, refused), "token endpoint HTTP 400 Bad Request: " + refused},
        {"server error", HttpReply::text(500, "oops\xFF"), "token endpoint HTTP 500 Internal Server Error: oops\xEF\xBF\xBD"},
        {"unknown status", HttpReply::text(599, "x"), "token endpoint HTTP 599 <unknown status code>: x"},
        {"redirect is not followed", HttpReply::redirect(307, "/elsewhere"), "token endpoint HTTP 307 Temporary Redirect: "},
        {"HTML page", HttpReply::text(200, "<html>login</html>"), "error decoding response body"},
        {"fractional expires_in", HttpReply::json(200, R"({"access_token":"x","expires_in":3600.5})"),
         "error decoding response body"},
        {"expires_in as text", HttpReply::json(200, R"({"access_token":"x","expires_in":"3600"})"),
         "error decoding response body"},
        {"access token twice", HttpReply::json(200, R"({"access_token":"x","access_token":"y"})"),
         "error decoding response body"},
        {"body beyond 1 MiB", HttpReply::json(200, R"({"access_token":")" + std::string(1100000, 'a') + "\"}"),
         "response body larger than 1048576 bytes"},
        {"dropped connection", dropped, "token request: error sending request for url (…"},
        {"time-out", slow, "token request: error sending request for url (…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server;
        // Answers every method and path, so a followed redirect to /elsewhere would be served too
        // and show up in the request count below.
        server.on("*", "*", c.reply);
        auto settings = trusting_test_ca();
        // Only the slow row gets the short limit: 4 s runs out well before its 10 s delay. The
        // other rows keep the default.
        if (c.reply.delay > 0s) settings.timeout = 4s;
        auto set = request(server, settings);
        ASSERT_FALSE(set);
        EXPECT_TRUE(test::error_matches(set.error(), c.error));
        // Exactly one request for each row: no failure, not even a dropped connection, leads to
        // another attempt.
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(TokenRequest, RefusesUntrustedServersAndPlainHttpElsewhere) {
    HttpsServer server;
    server.on("*", "*", HttpReply::json(200, R"({"access_token":"x"})"));
    auto untrusted = trusting_test_ca();
    // Without the test CA the server's certificate has no known issuer. The server would answer
    // 200, so the error can only come from the failed TLS check.
    untrusted.extra_ca_pem.clear();
    auto r = request(server, untrusted);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("token request: ")) << r.error();

    // http to the local machine is allowed; the same server named by another
    // host name is not reached at all.
    HttpsServer plain(HttpsServer::Options{.tls = false});
    plain.on("*", "*", HttpReply::json(200, R"({"access_token":"x"})"));
    EXPECT_TRUE(request(plain));
    // The host name begins with the loopback address but is a different name, so the whole host
    // has to be compared and not just its start. The ending .invalid is reserved and never
    // resolves, and the exact error text shows that the scheme rule refused the call, not a failed
    // lookup.
    auto elsewhere = test::run_task(token_request("http://127.0.0.1.nip.invalid/realms/t", "halvrin",
                                                  refresh_token_form("r", "halvrin"), trusting_test_ca()));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "token request: issuer must use https");
}

}  // namespace
}  // namespace halvrin::mail
