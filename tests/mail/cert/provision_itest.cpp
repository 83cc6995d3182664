// Mail-certificate provisioning against a local portal: start, poll until
// ready, the request verified and signed by the portal's CA, the stored
// record; a repeated "ready" that leaves it intact; and the refusals.
#include "mail/cert/provision.hpp"

#include "secrets/services.hpp"

#include "support/cert_portal.hpp"
#include "support/error_text.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvrin::mail {
namespace {

using test::CertPortal;
using test::HttpReply;
using Op = platform::MemoryCredentialBackend::Op;

class ProvisionTest : public ::testing::Test {
protected:

    // The portal on 127.0.0.1 is not among the service domains; every other
    // setting is the program's own.
    CertDeps deps() {
        CertDeps d;
        d.portal_url_check = [](std::string_view url) -> Result<std::string> {
            std::string_view base = url;
            while (base.ends_with('/')) base.remove_suffix(1);
            return std::string(base);
        };
        d.portal_client.extra_ca_pem = test::HttpsServer::ca_pem();
        d.browser = [this](const std::string& address) -> Status {
            opened.push_back(address);
            return {};
        };
        return d;
    }
    Result<device::portal::DeviceFlowStart> start(const std::string& email, const std::string& account = "acc") {
        return test::run_task(mail_provision_cert_start({portal.base_url() + "//", account, email}, deps()));
    }
    Result<CertPollResult> poll(const std::string& code, const std::string& account = "acc") {
        return test::run_task(mail_provision_cert_poll({portal.base_url() + "/", account, code}, deps()));
    }
    // Read and written through the secret store: the records run to more
    // than one chunk.
    std::optional<std::string> item(const std::string& entry) {
        auto text = secrets::mail_keyring_get(entry);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
    void put(const std::string& entry, const std::string& value) { ASSERT_TRUE(secrets::mail_keyring_set(entry, value)); }

    CertPortal portal;
    std::vector<std::string> opened;
    test::MemoryKeyring keyring_;
    const std::shared_ptr<platform::MemoryCredentialBackend>& store_ = keyring_.store;
};

TEST_F(ProvisionTest, StartPollSubmitAndStoreTheIssuedCertificate) {
    auto started = start("anna@x.org");
    ASSERT_TRUE(started) << started.error();
    const std::string code = started->device_code;
    EXPECT_EQ(device::portal::write_device_flow_start(*started),
              R"({"device_code":")" + code + R"(","portal_url":")" + portal.server.url("/approve/" + code) +
                  R"(","expires_in":600})");
    EXPECT_EQ(opened, std::vector<std::string>{started->portal_url});
    const auto start_request = portal.server.requests().at(0);
    EXPECT_EQ(start_request.target, "/api/mail-cert/start");
    EXPECT_EQ(start_request.body, R"({"email":"anna@x.org"})");
    EXPECT_EQ(start_request.header("content-type"), "application/json");
    EXPECT_FALSE(start_request.header("authorization"));

    auto pending_text = item("pending-csr::acc");
    ASSERT_TRUE(pending_text);
    const auto pending = nlohmann::json::parse(*pending_text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : pending.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"csr_pem", "email", "key_pem", "pkce_verifier"}));
    EXPECT_EQ(pending["pkce_verifier"], portal.flow(code)->pkce_verifier);
    EXPECT_EQ(pending_text->find('\n'), std::string::npos);  // PEM line ends escaped

    // Waiting for approval: nothing happens.
    auto waiting = poll(code);
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(write_cert_poll_result(*waiting), R"({"status":"pending","email":"anna@x.org","error":null})");
    EXPECT_EQ(portal.flow(code)->submissions, 0);

    // Approved: the request goes to the portal, which checks and signs it.
    portal.approve(code);
    auto submitted = poll(code);
    ASSERT_TRUE(submitted) << submitted.error();
    EXPECT_EQ(submitted->status, "awaiting-csr");
    const auto flow = portal.flow(code);
    EXPECT_EQ(flow->submissions, 1);
    EXPECT_EQ(flow->csr_pem, pending["csr_pem"]);
    ASSERT_TRUE(flow->certificate_pem) << "the portal refused the request";
    const auto submission = portal.server.requests().back();
    EXPECT_EQ(submission.target, "/api/mail-cert/csr");
    const auto body = nlohmann::json::parse(submission.body);
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body["device_code"], code);
    EXPECT_EQ(body["pkce_verifier"], flow->pkce_verifier);
    EXPECT_TRUE(item("pending-csr::acc"));

    // Ready: the certificate is stored with the pending key.
    auto ready = poll(code);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(write_cert_poll_result(*ready), R"({"status":"ready","email":"anna@x.org","error":null})");
    auto record = item("cert::acc");
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, write_stored_mail_cert(test::TestCa::shared().ca_pem, *flow->certificate_pem,
                                              pending["key_pem"].get<std::string>()));
    EXPECT_FALSE(item("pending-csr::acc"));

    // A second "ready" has no key to pair: the record stays as it is.
    auto again = poll(code);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "ready");
    EXPECT_EQ(item("cert::acc"), record);
    // And "awaiting-csr" now has nothing to submit.
    portal.set_status(code, "awaiting-csr");
    auto nothing = poll(code);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "No matching entry found in secure storage");
}

TEST_F(ProvisionTest, AReadyCertificateIsStoredOnlyWithItsOwnKey) {
    auto started = start("anna@x.org");
    ASSERT_TRUE(started);
    const std::string code = started->device_code;
    const std::string keyed = write_stored_mail_cert(std::nullopt, "OLD CERT", "OLD KEY");
    put("cert::acc", keyed);

    // A certificate for another key (an older flow's, say) and none at all.
    portal.set_status(code, "ready", test::TestCa::shared().client("anna@x.org").cert_pem);
    auto mismatch = poll(code);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "mail-cert ready: certificate does not match the pending key");
    portal.set_status(code, "ready");
    auto none = poll(code);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "mail-cert ready: no certificate");
    EXPECT_EQ(item("cert::acc"), keyed);
    EXPECT_TRUE(item("pending-csr::acc"));

    // Without a pending record a "ready" with a certificate changes nothing.
    ASSERT_TRUE(secrets::mail_keyring_delete("pending-csr::acc"));
    portal.set_status(code, "ready", test::TestCa::shared().client("anna@x.org").cert_pem);
    auto keyless = poll(code);
    ASSERT_TRUE(keyless) << keyless.error();
    EXPECT_EQ(item("cert::acc"), keyed);
}

TEST_F(ProvisionTest, StartRefusalsLeaveTheStoreAndTheBrowserAlone) {
    struct Case {
        const char* name;
        std::string email;
        std::optional<HttpReply> reply;  // none: the portal's own
        bool store_fails;
        std::string error;
    };
    HttpReply dropped;
    dropped.drop = true;
    const std::string locked = platform::CredentialError::no_storage_access("store locked").text;
    const Case cases[] = {
        {"address not ASCII", "j\xC3\xBCrgen@x.org", std::nullopt, false, "params: …"},
        {"portal answers 404", "a@x.org", HttpReply::text(404, "no"), false, "mail-cert start: HTTP 404 Not Found"},
        {"redirect is an answer", "a@x.org", HttpReply::redirect(302, "/elsewhere"), false, "mail-cert start: HTTP 302 Found"},
        {"no verifier", "a@x.org", HttpReply::json(200, R"({"device_code":"d","portal_url":"https://p/","expires_in":1})"),
         false, "error decoding response body"},
        {"negative lifetime", "a@x.org",
         HttpReply::json(200, R"({"device_code":"d","portal_url":"https://p/","expires_in":-1,"pkce_verifier":"v"})"),
         false, "error decoding response body"},
        {"portal gone", "a@x.org", dropped, false, "mail-cert start: error sending request for url (…"},
        {"store refuses", "a@x.org", std::nullopt, true, locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertPortal local;
        if (c.reply) local.server.on("POST", "/api/mail-cert/start", *c.reply);
        store_->clear_failures();
        if (c.store_fails)
            store_->fail_when([](const auto& call) { return call.op == Op::set; },
                              platform::CredentialError::no_storage_access("store locked"));
        opened.clear();
        auto r = test::run_task(mail_provision_cert_start({local.base_url(), "acc", c.email}, deps()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(test::error_matches(r.error(), c.error));
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(store_->items().empty());
        EXPECT_EQ(local.server.request_count(), c.email.starts_with("j") ? 0u : 1u);
    }
    store_->clear_failures();

    // Extra keys in the answer are fine; a browser that fails changes nothing.
    CertPortal extra;
    extra.server.on("POST", "/api/mail-cert/start",
                    HttpReply::json(200, R"({"device_code":"d","portal_url":"https://p.example/x","expires_in":5,)"
                                         R"("pkce_verifier":"v","interval":5})"));
    auto d = deps();
    d.browser = [](const std::string&) -> Status { return fail("no browser"); };
    auto ok = test::run_task(mail_provision_cert_start({extra.base_url(), "acc", "a@x.org"}, d));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(device::portal::write_device_flow_start(*ok), R"({"device_code":"d","portal_url":"https://p.example/x","expires_in":5})");

    // A portal address that names http elsewhere is never opened.
    extra.server.on("POST", "/api/mail-cert/start",
                    HttpReply::json(200, R"({"device_code":"d","portal_url":"http://evil.example/x","expires_in":5,)"
                                         R"("pkce_verifier":"v"})"));
    opened.clear();
    ASSERT_TRUE(test::run_task(mail_provision_cert_start({extra.base_url(), "acc", "a@x.org"}, deps())));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ProvisionTest, ThePortalCheckIsTheEnrollmentOne) {
    CertDeps program;  // the program's own settings
    auto r = test::run_task(mail_provision_cert_start({portal.base_url(), "acc", "a@x.org"}, program));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "portal_url host 127.0.0.1 not in allowlist (must end with one of "
                         "[\".halvrin.example\", \".halvrin-id.example\"])");
    auto p = test::run_task(mail_provision_cert_poll({"http://portal.halvrin.example", "acc", "d"}, program));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "portal_url must use https");
    EXPECT_EQ(portal.server.request_count(), 0u);
}

TEST_F(ProvisionTest, PollRefusalsAndTheDeviceCodeAsOneSegment) {
    auto started = start("anna@x.org");
    ASSERT_TRUE(started);
    const std::string code = started->device_code;

    // A code that tries to leave its segment reaches the status path encoded.
    auto odd = poll("../../csr?x=1#y");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "mail-cert poll: HTTP 404 Not Found");
    EXPECT_EQ(portal.server.requests().back().target, "/api/mail-cert/status/%2E%2E%2F%2E%2E%2Fcsr%3Fx%3D1%23y");

    portal.set_status(code, "READY", test::TestCa::shared().client("anna@x.org").cert_pem);
    auto upper = poll(code);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->status, "READY");
    EXPECT_FALSE(item("cert::acc"));

    CertPortal without_status;
    without_status.server.on("GET", "/api/mail-cert/status/*", HttpReply::json(200, R"({"email":"a@x.org"})"));
    auto broken = test::run_task(mail_provision_cert_poll({without_status.base_url(), "acc", code}, deps()));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "error decoding response body");

    // "awaiting-csr" with an unusable pending record.
    portal.set_status(code, "awaiting-csr");
    const std::string good = *item("pending-csr::acc");
    struct Case {
        const char* name;
        std::string pending;
        std::string error;
    };
    const Case cases[] = {
        {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
        {"the record, then NUL and more", good + std::string("\0garbage{", 9),
         "trailing characters at line 1 column " + std::to_string(good.size() + 1)},
        {"request not a string", R"({"csr_pem":5,"pkce_verifier":"v"})", "no pending csr"},
        {"not an object", R"(["csr_pem"])", "no pending csr"},
        {"no verifier", R"({"csr_pem":"C"})", "no pending pkce_verifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("pending-csr::acc", c.pending);
        auto r = poll(code);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    put("pending-csr::acc", good);
    portal.server.on("POST", "/api/mail-cert/csr", HttpReply::text(500, "down"));
    auto refused = poll(code);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "mail-cert csr submit: HTTP 500 Internal Server Error");
    EXPECT_EQ(item("pending-csr::acc"), good);
}

}  // namespace
}  // namespace halvrin::mail
