// mail_oauth_start against a local identity provider: the test plays the
// sign-in window and the browser, the provider checks the PKCE verifier, and
// the token set lands in the credential store (in memory here; the keyring
// and the IMAP login follow in the mail commands' end-to-end test).
#include "mail/oauth/sign_in.hpp"

#include "core/http/client.hpp"
#include "core/log.hpp"
#include "mail/oauth/token_store.hpp"
#include "secrets/services.hpp"

#include "support/identity_provider.hpp"
#include "support/error_text.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvrin::mail {
namespace {

using namespace std::chrono_literals;
using test::IdentityProvider;

// The browser: follows the provider's redirect to the loopback listener.
struct BrowserVisit {
    int status = 0;
    std::string body;
    std::string error;
};

// Blocks until the whole exchange is over. A transport failure comes back as status 0 with the
// error text, which tests print next to the failed status check.
BrowserVisit visit(const std::string& address) {
    http::ClientOptions o;
    o.extra_ca_pem = test::HttpsServer::ca_pem();
    auto client = http::Client::create(o);
    http::Request request;
    request.url = address;
    auto r = client->send_blocking(request);
    if (!r) return {0, "", r.error().text};
    return {r->status, r->body, ""};
}

// Runs visit() on its own thread. Windows::open and the browser hook are called from inside the
// sign-in, which must go on to answer the redirect, so a blocking visit there would hold up the
// page it is waiting for. visit_ has no lock: the thread writes it, and result() reads it only
// after joining.
class Browser {
public:
    // Destroying a joinable std::thread ends the process. The join also runs before visit_ is
    // destroyed, which the thread may still be writing.
    ~Browser() { join(); }
    void start(std::string address) {
        // Waits for an earlier visit first, because assigning to a std::thread that is still
        // joinable calls std::terminate.
        join();
        // The address is copied into the lambda, since the parameter is gone when start() returns
        // while the thread is still running.
        thread_ = std::thread([this, address] { visit_ = visit(address); });
    }
    BrowserVisit result() {
        join();
        return visit_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::thread thread_;
    BrowserVisit visit_;
};

// Stands in for the sign-in windows and plays one of three outcomes, chosen by mode. The wait
// returned by open() tells the sign-in when the user has closed the window, so how long that wait
// lasts decides how the sign-in ends.
class Windows : public SignInWindows {
public:
    enum class Mode { show_and_browse, user_closes, cannot_open };
    explicit Windows(Mode m) : mode(m) {}

    Result<WindowClosedWait> open(std::string_view title, std::string_view address) override {
        // Recorded before the mode is looked at, so a failed open leaves its address behind as
        // well. The fallback test compares that address with the one given to the system browser.
        titles.emplace_back(title);
        addresses.emplace_back(address);
        if (mode == Mode::cannot_open) return fail("Anmeldefenster: kein Bildschirm");
        // The wait ends by itself after 50 ms, long before the 20 s deadline from deps(), so the
        // sign-in sees a closed window and not a time-out.
        if (mode == Mode::user_closes) return WindowClosedWait([] { return rt::sleep_for(50ms); });
        browser.start(std::string(address));
        // This wait ends only through close_all(), so the window never looks closed by the user
        // while the browser is still on its way. The lambda keeps this, so the object has to
        // outlive the sign-in.
        return WindowClosedWait([this] { return closed.wait(); });
    }
    // Counts its calls so that tests can demand exactly one per sign-in, and releases a wait
    // handed out by open().
    void close_all() override {
        ++close_calls;
        closed.stop();
    }

    Mode mode;
    std::vector<std::string> titles, addresses;
    int close_calls = 0;
    rt::StopSignal closed;
    Browser browser;
};

class SignInTest : public ::testing::Test {
protected:

    // Keeps only a pointer to the windows, so the caller's object must live until the task has
    // finished. The 20 s limit makes a stuck sign-in fail with a time-out instead of hanging the
    // test run.
    OAuthStartDeps deps(Windows* w) {
        OAuthStartDeps d;
        d.windows = w;
        d.token.extra_ca_pem = test::HttpsServer::ca_pem();
        d.wait.timeout = 20s;
        return d;
    }
    // The trailing slash and the blanks around the mail address are deliberate: the first test
    // expects the stored issuer without the slash and a login_hint without the blanks.
    OAuthStartArgs args(const IdentityProvider& idp) { return {"acc-1", idp.issuer() + "/", idp.client_id, " anna@x.org "}; }
    std::optional<std::string> stored(const std::string& account) {
        return store_->peek(std::string(secrets::kMailService), oauth_entry(account));
    }

    test::MemoryKeyring keyring_;
    // Must stay below keyring_: members are initialized in the order of declaration, and this one
    // reads keyring_.store.
    const std::shared_ptr<platform::MemoryCredentialBackend>& store_ = keyring_.store;
};

TEST_F(SignInTest, SignsInThroughTheWindowAndStoresTheTokenSet) {
    IdentityProvider idp(nullptr, "anna@x.org");
    idp.aliases = {"Info@x.org"};
    Windows windows(Windows::Mode::show_and_browse);

    log::Capture capture;
    // Trace level lets the search for secrets at the end cover the most detailed output.
    log::configure("trace", "never");
    auto result = test::run_task(mail_oauth_start(args(idp), deps(&windows)));
    // Runs before the first ASSERT, which would return from the test and leave trace logging on
    // for the tests after it.
    log::configure("", "never");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_oauth_start_result(*result), R"({"status":"complete","email":"anna@x.org","auth_url":null})");

    // The window showed the provider's page; the browser got the completion
    // page from the listener; then every sign-in window was closed.
    ASSERT_EQ(windows.titles, std::vector<std::string>{"Halvrin-Anmeldung"});
    const BrowserVisit page = windows.browser.result();
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.body, redirect_completion_page());
    EXPECT_EQ(windows.close_calls, 1);

    // What the provider was asked.
    const auto auth = idp.authorizations();
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_TRUE(windows.addresses[0].starts_with(idp.issuer() + "/protocol/openid-connect/auth?response_type=code&"));
    EXPECT_EQ(auth[0].at("scope"), "openid email offline_access");
    EXPECT_EQ(auth[0].at("login_hint"), "anna@x.org");
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits per base64url character that makes 43
    // characters without padding.
    EXPECT_EQ(auth[0].at("code_challenge").size(), 43u);
    EXPECT_TRUE(auth[0].at("redirect_uri").starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(auth[0].at("redirect_uri").ends_with("/callback"));
    const auto token_calls = idp.server.requests();
    // The browser's visit to the authorization page is request 0 and the token call is request 1,
    // hence the index below.
    ASSERT_EQ(token_calls.size(), 2u);
    const auto form = test::parse_form(token_calls[1].body);
    // OAuth requires the token call to repeat the redirect address of the authorization request
    // exactly, port included.
    EXPECT_EQ(form.at("redirect_uri"), auth[0].at("redirect_uri"));
    EXPECT_EQ(test::fixture_s256(form.at("code_verifier")), auth[0].at("code_challenge"));

    // The stored set.
    auto text = stored("acc-1");
    ASSERT_TRUE(text);
    auto set = token_set_from_text(*text);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->access_token, idp.access_tokens().at(0));
    EXPECT_EQ(set->refresh_token, idp.refresh_tokens().at(0));
    EXPECT_EQ(set->email, "anna@x.org");
    EXPECT_EQ(set->aliases, std::vector<std::string>{"info@x.org"});
    EXPECT_EQ(set->issuer, idp.issuer());
    // Parsing the stored text and writing it again must give the same text, so reading loses
    // nothing that was stored.
    EXPECT_EQ(*text, token_set_text(*set));

    // Nothing secret reached a log line.
    const std::string logged = capture.text();
    for (const std::string& secret : {set->access_token, *set->refresh_token, form.at("code"), form.at("code_verifier")})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// The window fails to open, so the same address goes to the browser hook, and the sign-in has to
// complete and store its tokens from there.
TEST_F(SignInTest, FallsBackToTheSystemBrowserWhenNoWindowOpens) {
    IdentityProvider idp(nullptr, "anna@x.org");
    Windows windows(Windows::Mode::cannot_open);
    Browser browser;
    std::vector<std::string> opened;
    auto d = deps(&windows);
    d.browser = [&](const std::string& address) -> Status {
        opened.push_back(address);
        browser.start(address);
        return {};
    };
    log::Capture capture;
    log::configure("warn", "never");
    auto result = test::run_task(mail_oauth_start(args(idp), d));
    log::configure("", "never");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(opened, windows.addresses);
    EXPECT_EQ(browser.result().status, 200);
    // The word appears twice because the log line puts its own prefix before the error text, which
    // already starts with it in Windows::open.
    EXPECT_NE(capture.text().find("Anmeldefenster: Anmeldefenster: kein Bildschirm; System-Browser"), std::string::npos)
        << capture.text();
    // close_all() is expected once even though no window ever opened.
    EXPECT_EQ(windows.close_calls, 1);
    EXPECT_TRUE(stored("acc-1"));
}

TEST_F(SignInTest, EndsWithoutStoringWhenTheSignInDoesNotComplete) {
    struct Case {
        const char* name;
        Windows::Mode mode;
        bool refuse_grant;
        std::string error;  // ending in "…": a prefix
        std::size_t token_requests;
    };
    const Case cases[] = {
        {"the user closes the window", Windows::Mode::user_closes, false, "Anmeldung abgebrochen", 0},
        {"no window and no browser", Windows::Mode::cannot_open, false, "oauth login timed out", 0},
        {"the provider refuses the grant", Windows::Mode::show_and_browse, true,
         R"(token endpoint HTTP 400 Bad Request: {"error":"invalid_grant"})", 1},
    };
    // Each row gets its own provider and windows, but the credential store belongs to the fixture
    // and is shared. The final check therefore relies on no earlier row having stored anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityProvider idp(nullptr, "anna@x.org");
        if (c.refuse_grant)
            idp.server.on("POST", idp.token_path(), test::HttpReply::json(400, R"({"error":"invalid_grant"})"));
        Windows windows(c.mode);
        auto d = deps(&windows);
        // Only the case that waits for nothing runs into the deadline.
        if (c.mode == Windows::Mode::cannot_open) d.wait.timeout = 1s;
        // Reached only when the window cannot open. With both ways failing, nothing ends the wait
        // early and the deadline decides the outcome.
        d.browser = [&](const std::string&) -> Status { return fail("no browser"); };
        auto a = args(idp);
        auto result = test::run_task(mail_oauth_start(a, d));
        ASSERT_FALSE(result);
        EXPECT_TRUE(test::error_matches(result.error(), c.error));
        EXPECT_EQ(idp.token_requests("authorization_code"), c.token_requests);
        EXPECT_EQ(windows.close_calls, 1);
        EXPECT_FALSE(stored("acc-1"));
    }
}

TEST_F(SignInTest, ReportsTheStoresRefusal) {
    IdentityProvider idp(nullptr, "anna@x.org");
    Windows windows(Windows::Mode::show_and_browse);
    // Only writes are refused. The sign-in gets as far as storing the tokens, and the store's own
    // text must come back unchanged.
    store_->fail_when([](const platform::MemoryCredentialBackend::Call& c) { return c.op == platform::MemoryCredentialBackend::Op::set; },
                      platform::CredentialError::no_storage_access("locked"));
    auto result = test::run_task(mail_oauth_start(args(idp), deps(&windows)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), platform::CredentialError::no_storage_access("locked").text);
}

TEST_F(SignInTest, RefusesAnIssuerWithoutTlsBeforeShowingAnything) {
    Windows windows(Windows::Mode::show_and_browse);
    auto d = deps(&windows);
    int browser_calls = 0;
    d.browser = [&](const std::string&) -> Status {
        ++browser_calls;
        return {};
    };
    // One issuer has the wrong scheme and the other has none. Their messages differ after the
    // common prefix, so only the prefix is checked.
    for (const char* issuer : {"http://id.example.org/realms/x", "id.example.org"}) {
        SCOPED_TRACE(issuer);
        auto result = test::run_task(mail_oauth_start({"acc-1", issuer, "halvrin", std::nullopt}, d));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("token request: ")) << result.error();
    }
    EXPECT_TRUE(windows.addresses.empty());
    EXPECT_EQ(browser_calls, 0);
}

}  // namespace
}  // namespace halvrin::mail
