// Enrollment against a local HTTPS portal (test CA) reached under a portal
// name, with the records in gnome-keyring; the portal checks the
// certificate request with OpenSSL as a real one would.
#include "device/enroll/enroll.hpp"

#include "core/log.hpp"
#include "device/records.hpp"
#include "platform/keyring_itest_env.hpp"
#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"
#include "support/run_task.hpp"
#include "support/enroll_portal.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvrin::device::enroll {
namespace {

using nlohmann::json;
using test::HttpReply;
using test::HttpRequest;
using test::HttpsServer;

const std::string kNoEntry = "No matching entry found in secure storage";

using test::check_csr;
using test::CsrCheck;

// The portal fixture with the client settings that reach it.
class Portal : public test::EnrollPortal {
public:
    EnrollDeps deps(SignInWindows windows) const {
        EnrollDeps d;
        d.windows = std::move(windows);
        d.http.extra_ca_pem = test::TestCa::shared().ca_pem;
        d.http.connect_to = {connect_to()};
        return d;
    }
};

// The shell's sign-in windows, recorded.
struct Windows {
    std::mutex mu;
    std::vector<std::string> calls;  // "open <title> <url>", "close", "browser <url>"
    bool open_fails = false;

    SignInWindows iface() {
        return {[this](std::string_view title, std::string_view url) -> Status {
                    std::lock_guard lock(mu);
                    calls.push_back("open " + std::string(title) + " " + std::string(url));
                    if (open_fails) return fail("Anmeldefenster: no display");
                    return {};
                },
                [this] {
                    std::lock_guard lock(mu);
                    calls.push_back("close");
                },
                [this](std::string_view url) {
                    std::lock_guard lock(mu);
                    calls.push_back("browser " + std::string(url));
                }};
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
};

template <class T>
Result<T> run(rt::Task<Result<T>> task) {
    return test::run_task(std::move(task));
}

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

std::optional<std::string> stored(std::string_view entry) {
    auto r = secrets::secret_load(secrets::kDeviceService, entry);
    if (!r) return std::nullopt;
    return *r;
}

// ---------------------------------------------------------------- against gnome-keyring

class EnrollKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        HALVRIN_REQUIRE_SECRET_SERVICE();
        testing::clear_service(std::string(secrets::kDeviceService));
    }
    void TearDown() override {
        if (testing::have_session_bus()) testing::clear_service(std::string(secrets::kDeviceService));
    }

    Result<portal::DeviceFlowStart> start(std::string name = "laptop-7.halvrin.example", std::string url = "") {
        if (url.empty()) url = portal_.base() + "/";
        return run(enroll_device_start({url, name}, portal_.deps(windows_.iface())));
    }
    Result<portal::EnrollPollResult> poll(std::string code = "dc-1") {
        return run(enroll_device_poll({portal_.base(), code}, portal_.deps(windows_.iface())));
    }

    Portal portal_;
    Windows windows_;
};

TEST_F(EnrollKeyringTest, StartPollCsrAndReadyStoreTheDeviceRecord) {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(portal::write_device_flow_start(*started),
              R"({"device_code":"dc-1","portal_url":")" + portal_.base() + R"(/enroll/login?code=dc-1","expires_in":600})");
    EXPECT_EQ(windows_.take(),
              std::vector<std::string>{"open Halvrin-Geräteanmeldung " + portal_.base() + "/enroll/login?code=dc-1"});
    auto start_request = portal_.server().requests().at(0);
    EXPECT_EQ(start_request.body, "");
    EXPECT_FALSE(start_request.header("user-agent"));

    // The pending record: four strings, keys in byte order, compact.
    auto pending_text = stored(kPendingCsrEntry);
    ASSERT_TRUE(pending_text);
    auto pending = json::parse(*pending_text);
    EXPECT_EQ(pending.size(), 4u);
    EXPECT_EQ(pending_text->rfind(R"({"csr_pem":")", 0), 0u);
    EXPECT_EQ(pending["device_name"], "laptop-7.halvrin.example");
    EXPECT_EQ(pending["pkce_verifier"], "pv-secret-1");
    const std::string key_pem = pending["key_pem"];
    EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);

    // The user has not signed in yet: nothing happens, the window stays.
    auto waiting = poll();
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(portal::write_enroll_poll_result(*waiting),
              R"({"status":"awaiting-user","username":null,"tier":null,"headscale_server_url":null,"error":null})");
    EXPECT_TRUE(windows_.take().empty());

    // The portal wants the request: windows closed, request submitted and
    // checked by the portal, pending record unchanged.
    portal_.set_status({{"status", "awaiting-csr"}, {"username", "ada"}});
    auto csr = poll();
    ASSERT_TRUE(csr) << csr.error();
    EXPECT_EQ(csr->status, "awaiting-csr");
    EXPECT_EQ(csr->username, "ada");
    EXPECT_EQ(windows_.take(), std::vector<std::string>{"close"});
    ASSERT_EQ(portal_.submissions().size(), 1u);
    const std::string submitted = portal_.submissions().at(0);
    const auto body = json::parse(submitted);
    EXPECT_EQ(submitted.rfind(R"({"csr_pem":)", 0), 0u);
    EXPECT_EQ(body["device_code"], "dc-1");
    EXPECT_EQ(body["device_name"], "laptop-7.halvrin.example");
    EXPECT_EQ(body["pkce_verifier"], "pv-secret-1");
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(submitted.find("PRIVATE KEY"), std::string::npos);
    const CsrCheck check = check_csr(body["csr_pem"], key_pem);
    EXPECT_TRUE(check.signature_ok);
    EXPECT_TRUE(check.key_matches);
    EXPECT_EQ(check.cn, "laptop-7.halvrin.example");
    EXPECT_EQ(check.dns_names, std::vector<std::string>{"laptop-7.halvrin.example"});
    auto csr_request = portal_.server().requests().back();
    EXPECT_EQ(csr_request.header("content-type"), "application/json");
    EXPECT_EQ(stored(kPendingCsrEntry), pending_text);

    // Ready: the record is stored with the pending key, the pending record
    // emptied, and the key never reaches the page.
    const json ready = {{"status", "ready"},
                        {"username", "ada"},
                        {"tier", "gold"},
                        {"certificate_pem", "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n"},
                        {"ca_chain_pem", "CHAIN"},
                        {"headscale_preauth_key", "hskey-secret"},
                        {"headscale_server_url", "https://hs.halvrin.example"}};
    portal_.set_status(ready);
    auto done = poll();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(portal::write_enroll_poll_result(*done),
              R"({"status":"ready","username":"ada","tier":"gold","headscale_server_url":"https://hs.halvrin.example","error":null})");
    EXPECT_EQ(windows_.take(), std::vector<std::string>{"close"});
    const std::string expected_record =
        write_device_cert_record({"CHAIN", ready["certificate_pem"], "hskey-secret", "https://hs.halvrin.example", key_pem});
    EXPECT_EQ(stored(kDeviceCertEntry), expected_record);
    EXPECT_EQ(stored(kPendingCsrEntry), "");
    EXPECT_EQ(expected_record.rfind(R"({"ca_chain_pem":"CHAIN","certificate_pem":)", 0), 0u);

    // A repeated "ready" (the pending record is empty now) keeps the stored
    // key and takes the answer's new settings.
    json again = ready;
    again["headscale_preauth_key"] = "hskey-new";
    again.erase("certificate_pem");
    portal_.set_status(again);
    auto repeated = poll();
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(stored(kDeviceCertEntry),
              write_device_cert_record({"CHAIN", std::nullopt, "hskey-new", "https://hs.halvrin.example", key_pem}));
}

TEST_F(EnrollKeyringTest, ReadyWithoutAnyKeyWritesTheEmptyKey) {
    portal_.set_status({{"status", "ready"}, {"headscale_server_url", "https://hs.halvrin.example"}});
    auto done = poll();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(stored(kDeviceCertEntry), R"({"ca_chain_pem":null,"certificate_pem":null,"headscale_preauth_key":null,)"
                                        R"("headscale_server_url":"https://hs.halvrin.example","private_key_pem":""})");
    EXPECT_EQ(stored(kPendingCsrEntry), "");
}

TEST_F(EnrollKeyringTest, StartRefusalsSendOrStoreNothing) {
    ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, "earlier"));
    struct Case {
        std::string what;
        std::string name;
        std::optional<HttpReply> reply;
        std::string url;
        std::string error;
        std::size_t requests;
    };
    HttpReply empty_object = HttpReply::json(200, "{}");
    HttpReply dropped;
    dropped.drop = true;
    const std::string start_url = portal_.base() + "/api/enroll/start";
    const Case cases[] = {
        {"umlaut in the name", "Gerät", std::nullopt, "", "params: ", 0},
        {"portal not allowed", "pc", std::nullopt, "https://127.0.0.1:1/", "portal_url host 127.0.0.1 not in allowlist", 0},
        {"portal answers 500", "pc", HttpReply::json(500, "{}"), "", "enroll start: HTTP 500 Internal Server Error", 1},
        {"empty object", "pc", empty_object, "", "error decoding response body", 1},
        {"connection dropped", "pc", dropped, "", "enroll start: error sending request for url (" + start_url + ")", 1},
        {"redirect", "pc", HttpReply::redirect(302, "https://portal.halvrin.example/x"), "", "enroll start: HTTP 302 Found", 1},
    };
    for (const auto& c : cases) {
        portal_.server().clear_requests();
        if (c.reply) portal_.set_start_reply(*c.reply);
        auto r = start(c.name, c.url);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
        EXPECT_EQ(portal_.server().request_count(), c.requests) << c.what;
        EXPECT_EQ(stored(kPendingCsrEntry), "earlier") << c.what;
        EXPECT_TRUE(windows_.take().empty()) << c.what;
    }
}

TEST_F(EnrollKeyringTest, SignInPageOpensOnlyBelowThePortal) {
    struct Case {
        std::string portal_url;  // of the start answer
        std::vector<std::string> calls;
    };
    const std::string base = portal_.base();
    const Case cases[] = {
        {base + "/login", {"open Halvrin-Geräteanmeldung " + base + "/login"}},
        {base, {}},
        {base + "evil.org/login", {}},
        {"https://elsewhere.halvrin.example/login", {}},
    };
    for (const auto& c : cases) {
        portal_.set_start_reply(HttpReply::json(
            200, json{{"device_code", "d"}, {"portal_url", c.portal_url}, {"expires_in", 5}, {"pkce_verifier", "v"}}.dump()));
        auto r = start("pc", base + "///");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->portal_url, c.portal_url);
        EXPECT_EQ(windows_.take(), c.calls) << c.portal_url;
    }

    // No window possible: the system browser gets the page, a warning is logged.
    windows_.open_fails = true;
    portal_.set_start_reply(HttpReply::json(
        200, json{{"device_code", "d"}, {"portal_url", base + "/login"}, {"expires_in", 5}, {"pkce_verifier", "v"}}.dump()));
    log::configure("warn", "never");
    log::Capture capture;
    auto r = start("pc");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(windows_.take(), (std::vector<std::string>{"open Halvrin-Geräteanmeldung " + base + "/login",
                                                         "browser " + base + "/login"}));
    EXPECT_NE(capture.text().find("halvrin_desktop_lib::enrollment"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("Anmeldefenster: Anmeldefenster: no display; System-Browser"), std::string::npos)
        << capture.text();
    log::configure("", "never");
}

TEST_F(EnrollKeyringTest, PollFailures) {
    // No start ever: the store's text for the missing entry.
    portal_.set_status({{"status", "awaiting-csr"}});
    EXPECT_EQ(error_of(poll()), kNoEntry);
    EXPECT_EQ(windows_.take(), std::vector<std::string>{"close"});

    // After a completed enrollment the pending record is empty: not JSON.
    ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, ""));
    EXPECT_EQ(error_of(poll()), "EOF while parsing a value at line 1 column 0");

    struct Case {
        std::string pending;
        std::string error;
        std::string submitted_name;  // empty: nothing submitted
    };
    const Case cases[] = {
        {R"({"device_name":"pc","pkce_verifier":"v"})", "no pending csr", ""},
        {R"({"csr_pem":"C","device_name":"pc","pkce_verifier":7})", "no pending pkce_verifier", ""},
        {R"({"csr_pem":"C","pkce_verifier":"v"})", "csr submit: HTTP 400 Bad Request", "unknown-device"},
        {R"({"csr_pem":"C","device_name":null,"pkce_verifier":"v"})", "csr submit: HTTP 400 Bad Request", "unknown-device"},
    };
    for (const auto& c : cases) {
        const std::size_t before = portal_.submissions().size();
        ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, c.pending));
        EXPECT_EQ(error_of(poll()), c.error) << c.pending;
        if (c.submitted_name.empty()) {
            EXPECT_EQ(portal_.submissions().size(), before) << c.pending;
        } else {
            ASSERT_EQ(portal_.submissions().size(), before + 1) << c.pending;
            EXPECT_EQ(json::parse(portal_.submissions().back())["device_name"], c.submitted_name);
        }
        EXPECT_EQ(stored(kPendingCsrEntry), c.pending);
    }

    // A request the portal takes, answered with an error.
    auto real = generate_device_csr("pc");
    ASSERT_TRUE(real);
    ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, json{{"csr_pem", real->csr_pem}, {"pkce_verifier", "v"}}.dump()));
    EXPECT_EQ(error_of(poll()), "ok");
    portal_.set_csr_reply(HttpReply::json(500, "{}"));
    EXPECT_EQ(error_of(poll()), "csr submit: HTTP 500 Internal Server Error");

    // Status answers the command does not accept.
    portal_.set_status_reply(HttpReply::json(404, "{}"));
    EXPECT_EQ(error_of(poll()), "poll: HTTP 404 Not Found");
    portal_.set_status_reply(HttpReply::redirect(307, "https://portal.halvrin.example/elsewhere"));
    EXPECT_EQ(error_of(poll()), "poll: HTTP 307 Temporary Redirect");
    portal_.set_status_reply(HttpReply::json(200, R"({"state":"ready"})"));
    EXPECT_EQ(error_of(poll()), "error decoding response body");
    windows_.take();
    // ... none of which closes a window.
    EXPECT_TRUE(windows_.take().empty());

    // Statuses that are not the three: windows closed, nothing stored.
    ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, "kept"));
    for (const char* status : {"expired", "Ready", "ready ", "denied"}) {
        portal_.set_status({{"status", status}, {"error", "abgelaufen"}});
        auto other = poll();
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(other->error, "abgelaufen");
        EXPECT_EQ(windows_.take(), std::vector<std::string>{"close"}) << status;
        EXPECT_FALSE(stored(kDeviceCertEntry)) << status;
        EXPECT_EQ(stored(kPendingCsrEntry), "kept");
    }
}

TEST_F(EnrollKeyringTest, DeviceCodeIsOnePathSegment) {
    struct Case {
        std::string code;
        std::string path;
    };
    const Case cases[] = {
        {"dc-1", "/api/enroll/status/dc-1"},
        {"../../csr", "/api/enroll/status/..%2F..%2Fcsr"},
        {"a?b=c#d", "/api/enroll/status/a%3Fb%3Dc%23d"},
        {"..", "/api/enroll/status/%2E%2E"},
        {"%2e%2e", "/api/enroll/status/%252e%252e"},
        {"ä b", "/api/enroll/status/%C3%A4%20b"},
    };
    for (const auto& c : cases) {
        portal_.server().clear_requests();
        auto r = poll(c.code);
        ASSERT_TRUE(r) << c.code << ": " << r.error();
        ASSERT_EQ(portal_.server().request_count(), 1u);
        EXPECT_EQ(portal_.server().requests().at(0).target, c.path) << c.code;
    }
    // A line break never reaches the wire.
    portal_.server().clear_requests();
    EXPECT_TRUE(poll("a\r\nHost: x"));
    EXPECT_EQ(portal_.server().requests().at(0).target, "/api/enroll/status/a%0D%0AHost%3A%20x");
}

// ---------------------------------------------------------------- store failures

class EnrollStoreFailureTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = secrets::install_credential_backend(memory_); }
    void TearDown() override { secrets::install_credential_backend(previous_); }

    std::shared_ptr<platform::MemoryCredentialBackend> memory_ = std::make_shared<platform::MemoryCredentialBackend>();
    std::shared_ptr<secrets::CredentialBackend> previous_;
    Portal portal_;
    Windows windows_;
};

TEST_F(EnrollStoreFailureTest, AFailingStoreLeavesTheRecordsAsTheyWere) {
    const auto device_cert_write = [](const platform::MemoryCredentialBackend::Call& c) {
        return c.op == platform::MemoryCredentialBackend::Op::set && c.user == "device-cert";
    };
    ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, R"({"key_pem":"K"})"));
    memory_->fail_when(device_cert_write, secrets::CredentialError::platform_failure("store locked"));
    portal_.set_status({{"status", "ready"}});
    auto r = run(enroll_device_poll({portal_.base(), "dc"}, portal_.deps(windows_.iface())));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("store locked"), std::string::npos) << r.error();
    EXPECT_EQ(stored(kPendingCsrEntry), R"({"key_pem":"K"})");

    // A stored record that cannot be read is not overwritten with an empty key.
    memory_->clear_failures();
    ASSERT_TRUE(device_keyring_set(kDeviceCertEntry, R"({"private_key_pem":"OLD"})"));
    ASSERT_TRUE(device_keyring_set(kPendingCsrEntry, ""));
    memory_->fail_when(
        [](const platform::MemoryCredentialBackend::Call& c) {
            return c.op == platform::MemoryCredentialBackend::Op::get && c.user == "device-cert";
        },
        secrets::CredentialError::platform_failure("store locked"));
    r = run(enroll_device_poll({portal_.base(), "dc"}, portal_.deps(windows_.iface())));
    ASSERT_FALSE(r);
    memory_->clear_failures();
    EXPECT_EQ(stored(kDeviceCertEntry), R"({"private_key_pem":"OLD"})");

    // The pending record cannot be written: no window is opened.
    windows_.take();
    memory_->fail_when(
        [](const platform::MemoryCredentialBackend::Call& c) {
            return c.op == platform::MemoryCredentialBackend::Op::set && c.user == "pending-csr";
        },
        secrets::CredentialError::platform_failure("store locked"));
    auto s = run(enroll_device_start({portal_.base(), "pc"}, portal_.deps(windows_.iface())));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("store locked"), std::string::npos) << s.error();
    EXPECT_TRUE(windows_.take().empty());
}

}  // namespace
}  // namespace halvrin::device::enroll
