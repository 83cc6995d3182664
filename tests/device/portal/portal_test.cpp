#include "device/portal/portal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::device::portal {
namespace {

template <class T>
std::string outcome(const Result<T>& r) {
    if (!r) return "error: " + r.error();
    if constexpr (std::is_same_v<T, std::string>) {
        return "ok: " + *r;
    } else {
        return "ok";
    }
}

const std::string kList = R"([".halvrin.example", ".halvrin-id.example"])";

TEST(PortalUrl, CheckTable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        // The domains themselves and hosts below them.
        {"https://halvrin.example", "ok: https://halvrin.example"},
        {"https://halvrin-id.example", "ok: https://halvrin-id.example"},
        {"https://portal.halvrin.example", "ok: https://portal.halvrin.example"},
        {"https://a.b.halvrin-id.example/", "ok: https://a.b.halvrin-id.example"},
        // Letters before the domain without the dot do not count.
        {"https://evilhalvrin.example", "error: portal_url host evilhalvrin.example not in allowlist (must end with one of " + kList + ")"},
        {"https://halvrin.example.evil.org", "error: portal_url host halvrin.example.evil.org not in allowlist (must end with one of " + kList + ")"},
        {"https://halvrin.example./", "error: portal_url host halvrin.example. not in allowlist (must end with one of " + kList + ")"},
        {"https://127.0.0.1:8443", "error: portal_url host 127.0.0.1 not in allowlist (must end with one of " + kList + ")"},
        {"https://[::1]/", "error: portal_url host [::1] not in allowlist (must end with one of " + kList + ")"},
        // Capitals: compared and shown in lower case; the text comes back as written.
        {"https://Portal.HALVRIN.Example/", "ok: https://Portal.HALVRIN.Example"},
        {"https://Portal.Elsewhere.ORG", "error: portal_url host portal.elsewhere.org not in allowlist (must end with one of " + kList + ")"},
        {"HTTPS://portal.halvrin.example", "ok: HTTPS://portal.halvrin.example"},
        // Other schemes, also on an allowed host.
        {"http://portal.halvrin.example", "error: portal_url must use https"},
        {"ftp://portal.halvrin.example", "error: portal_url must use https"},
        {"halvrindorv://portal.halvrin.example", "error: portal_url must use https"},
        // Not a URL, relative.
        {"portal.halvrin.example", "error: invalid portal_url: relative URL without a base"},
        {"/api", "error: invalid portal_url: relative URL without a base"},
        {"", "error: invalid portal_url: relative URL without a base"},
        {"https://", "error: invalid portal_url: empty host"},
        {"https://portal.halvrin.example:99999", "error: invalid portal_url: invalid port number"},
        // Trailing slashes all go; a path stays; port, query and user information are not touched.
        {"https://portal.halvrin.example///", "ok: https://portal.halvrin.example"},
        {"https://portal.halvrin.example/tenant/a//", "ok: https://portal.halvrin.example/tenant/a"},
        {"https://portal.halvrin.example:8443/x?y=1", "ok: https://portal.halvrin.example:8443/x?y=1"},
        {"https://u:p@portal.halvrin.example/", "ok: https://u:p@portal.halvrin.example"},
        // Blanks the parser tolerates stay; a trailing blank stops the slash removal.
        {" https://portal.halvrin.example/", "ok:  https://portal.halvrin.example"},
        {"https://portal.halvrin.example/ ", "ok: https://portal.halvrin.example/ "},
        // The parser takes "\" for "/" where the transfer takes it for user
        // information: this would connect to elsewhere.org.
        {"https://portal.halvrin.example\\@elsewhere.org/", "error: invalid portal_url: backslash in URL"},
        {"https://portal.halvrin.example\\x", "error: invalid portal_url: backslash in URL"},
        // ... and the other way round the host is simply another one.
        {"https://elsewhere.org\\@portal.halvrin.example/", "error: portal_url host elsewhere.org not in allowlist (must end with one of " + kList + ")"},
        {"https://a@elsewhere.org@portal.halvrin.example/", "ok: https://a@elsewhere.org@portal.halvrin.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(validate_portal_url(c.input)), c.expected) << "input: " << c.input;
    }
}

TEST(PortalUrl, FieldNameGoesIntoEveryText) {
    EXPECT_EQ(outcome(check_service_url("x", "headscale_server_url")),
              "error: invalid headscale_server_url: relative URL without a base");
    EXPECT_EQ(outcome(check_service_url("http://hs.halvrin.example", "headscale_server_url")),
              "error: headscale_server_url must use https");
    EXPECT_EQ(outcome(check_service_url("https://HS.Other.example", "headscale_server_url")),
              "error: headscale_server_url host hs.other.example not in allowlist (must end with one of " + kList + ")");
    EXPECT_EQ(outcome(check_service_url("https://hs.halvrin-id.example//", "headscale_server_url")),
              "ok: https://hs.halvrin-id.example");
}

TEST(PortalUrl, DomainListText) {
    EXPECT_EQ(service_domains_text(), kList);
    EXPECT_TRUE(host_in_service_domains("halvrin.example"));
    EXPECT_TRUE(host_in_service_domains("x.halvrin-id.example"));
    EXPECT_FALSE(host_in_service_domains("xhalvrin-id.example"));
    EXPECT_FALSE(host_in_service_domains(".example"));
    EXPECT_FALSE(host_in_service_domains(""));
}

TEST(PortalRecords, StartResponseReading) {
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"device_code":"dc","portal_url":"https://p/x","expires_in":600,"pkce_verifier":"v"})", true},
        {R"({"pkce_verifier":"v","expires_in":0,"portal_url":"","device_code":"","extra":[1,{"a":null}]})", true},
        {R"({"device_code":"dc","portal_url":"u","expires_in":18446744073709551615,"pkce_verifier":"v"})", true},
        {R"({"device_code":"dc","portal_url":"u","expires_in":600.5,"pkce_verifier":"v"})", false},
        {R"({"device_code":"dc","portal_url":"u","expires_in":-1,"pkce_verifier":"v"})", false},
        {R"({"device_code":"dc","portal_url":"u","expires_in":"600","pkce_verifier":"v"})", false},
        {R"({"device_code":"dc","portal_url":"u","expires_in":600,"pkce_verifier":null})", false},
        {R"({"device_code":null,"portal_url":"u","expires_in":600,"pkce_verifier":"v"})", false},
        {R"({"device_code":7,"portal_url":"u","expires_in":600,"pkce_verifier":"v"})", false},
        {R"({"device_code":"dc","portal_url":"u","expires_in":600})", false},
        {R"({"device_code":"dc","device_code":"dc","portal_url":"u","expires_in":600,"pkce_verifier":"v"})", false},
        {R"({"device_code":"dc","portal_url":"u","expires_in":600,"pkce_verifier":"v"} x)", false},
        {R"({})", false},
        {"", false},
        {"not json", false},
        {std::string(100000, '[') , false},
    };
    for (const auto& c : cases) {
        auto r = parse_portal_start_response(c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.body.substr(0, 120) << " -> " << outcome(r);
    }
    auto r = parse_portal_start_response(cases[0].body);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PortalStartResponse{"dc", "https://p/x", 600, "v"}));
    EXPECT_EQ(outcome(parse_portal_start_response(R"({"device_code":"dc","portal_url":"u","expires_in":600})")),
              "error: missing field `pkce_verifier` at line 1 column 54");
}

TEST(PortalRecords, StatusResponseReading) {
    auto only = parse_portal_status_response(R"({"status":"awaiting-user"})");
    ASSERT_TRUE(only) << only.error();
    PortalStatusResponse expected;
    expected.status = "awaiting-user";
    EXPECT_EQ(*only, expected);

    auto full = parse_portal_status_response(
        R"({"status":"ready","username":"u","tier":"t","certificate_pem":"C","ca_chain_pem":"CA",)"
        R"("headscale_preauth_key":"K","headscale_server_url":"https://hs","error":null,"other":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (PortalStatusResponse{"ready", "u", "t", "C", "CA", "K", "https://hs", std::nullopt}));

    for (const char* bad : {R"({})", R"({"status":null})", R"({"status":1})", R"({"status":"x","tier":5})",
                            R"({"status":"x","error":"a","error":"b"})", R"("ready")"}) {
        EXPECT_FALSE(parse_portal_status_response(bad)) << bad;
    }
}

TEST(PortalRecords, AnswerReadingGivesTheClientTexts) {
    http::Response ok;
    ok.status = 200;
    ok.body = R"({"status":"awaiting-csr"})";
    EXPECT_EQ(read_portal_status_response(ok)->status, "awaiting-csr");

    http::Response not_record = ok;
    not_record.body = "{}";
    EXPECT_EQ(outcome(read_portal_status_response(not_record)), "error: error decoding response body");
    EXPECT_EQ(outcome(read_portal_start_response(not_record)), "error: error decoding response body");

    http::Response cut = ok;
    cut.body_error = http::Error{http::ErrorKind::body, "error reading a body from connection", {}};
    EXPECT_EQ(outcome(read_portal_status_response(cut)), "error: error reading a body from connection");
}

// The status comes first: an answer outside 200-299 is named by its status
// whatever its body holds.
TEST(PortalRecords, AnAnswerToARequestIsJudgedByItsStatusFirst) {
    http::Response failed;
    failed.status = 500;
    failed.body = R"({"status":"ready"})";
    EXPECT_EQ(outcome(read_answer("poll", failed, parse_portal_status_response)),
              "error: poll: HTTP 500 Internal Server Error");
    failed.body_error = http::Error{http::ErrorKind::body, "error reading a body from connection", {}};
    EXPECT_EQ(outcome(read_answer("enroll start", failed, parse_portal_start_response)),
              "error: enroll start: HTTP 500 Internal Server Error");

    http::Response ok;
    ok.status = 204;
    ok.body = R"({"status":"ready"})";
    EXPECT_EQ(read_answer("poll", ok, parse_portal_status_response)->status, "ready");
    ok.body = "{}";
    EXPECT_EQ(outcome(read_answer("poll", ok, parse_portal_status_response)), "error: error decoding response body");
}

TEST(PortalRecords, PageRecordsWriteEveryMemberInOrder) {
    EXPECT_EQ(write_device_flow_start(DeviceFlowStart::from({"dc", "https://p/x", 600, "secret-verifier"})),
              R"({"device_code":"dc","portal_url":"https://p/x","expires_in":600})");
    EXPECT_EQ(to_json(DeviceFlowStart{"dc", "u", 1}).dump(), R"({"device_code":"dc","portal_url":"u","expires_in":1})");

    PortalStatusResponse waiting;
    waiting.status = "awaiting-user";
    EXPECT_EQ(write_enroll_poll_result(EnrollPollResult::from(waiting)),
              R"({"status":"awaiting-user","username":null,"tier":null,"headscale_server_url":null,"error":null})");
    EXPECT_EQ(to_json(EnrollPollResult::from(waiting)).dump(),
              R"({"status":"awaiting-user","username":null,"tier":null,"headscale_server_url":null,"error":null})");

    PortalStatusResponse ready{"ready", "u\"1", "gold", "CERT", "CHAIN", "PREAUTH-KEY", "https://hs.halvrin.example", "e"};
    const std::string written = write_enroll_poll_result(EnrollPollResult::from(ready));
    EXPECT_EQ(written,
              R"({"status":"ready","username":"u\"1","tier":"gold","headscale_server_url":"https://hs.halvrin.example","error":"e"})");
    EXPECT_EQ(written.find("PREAUTH-KEY"), std::string::npos);
    EXPECT_EQ(written.find("CERT"), std::string::npos);
    EXPECT_EQ(to_json(EnrollPollResult::from(ready)).dump(), written);
}

TEST(PortalHttp, StatusTextAndClientSettings) {
    EXPECT_EQ(portal_status_error("enroll start", 500), "enroll start: HTTP 500 Internal Server Error");
    EXPECT_EQ(portal_status_error("poll", 404), "poll: HTTP 404 Not Found");
    EXPECT_EQ(portal_status_error("csr submit", 599), "csr submit: HTTP 599 <unknown status code>");

    const auto o = portal_client_options();
    EXPECT_EQ(o.timeout, std::chrono::seconds(15));
    EXPECT_TRUE(o.user_agent.empty());
    EXPECT_TRUE(o.extra_ca_pem.empty());

    http::ClientOptions asked = portal_client_options();
    asked.follow_redirects = true;
    asked.user_agent = "someone";
    asked.max_body_bytes = 0;
    auto client = enrollment_http_client(asked);
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_FALSE(client->options().follow_redirects);
    EXPECT_TRUE(client->options().user_agent.empty());
    EXPECT_EQ(client->options().max_body_bytes, kMaxPortalBody);
}

}  // namespace
}  // namespace halvrin::device::portal
