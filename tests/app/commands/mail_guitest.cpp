// End to end through the real program, started by WebKitWebDriver with
// "--automation": a page signs an account in with OAuth (the program's own
// sign-in window is the browser that follows the identity provider's
// redirect to the loopback listener), the token set lands in gnome-keyring
// and Dovecot takes it for XOAUTH2 over IMAP and submission; the relays renew
// it when it is about to expire. A certificate comes from the portal, lands
// in gnome-keyring and Dovecot takes it for EXTERNAL over IMAP and
// submission. DAV and directory requests reach a local
// HTTPS server as the page asked, minus what a page may not set. A remote
// page reaches none of these commands.
//
// The program trusts only the system's roots and talks to portals on the
// maker's domains only. It runs here in a mount namespace of its own where
// the system's root file also holds the test CA and the hosts file names
// portal.halvrin.example as 127.0.0.1: the program itself is unchanged.
// Where no namespace can be made, the identity providers speak plain HTTP on
// 127.0.0.1 (which the sign-in allows) and the portal test is skipped.
#include "mail/cert/provision.hpp"
#include "mail/model/records.hpp"
#include "mail/commands/send.hpp"
#include "mail/oauth/token_store.hpp"
#include "secrets/services.hpp"

#include "device/portal/portal.hpp"
#include "mail/commands/imap_login.hpp"
#include "platform/keyring_itest_env.hpp"
#include "support/cert_portal.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/https_server.hpp"
#include "support/identity_provider.hpp"
#include "support/program.hpp"
#include "support/run_task.hpp"
#include "support/smtp_sink.hpp"
#include "support/submission.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace halvrin::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Both the source of the extended root file and the place the wrapper mounts it over.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// A shell word in single quotes.
std::string quoted(const std::string& s) {
    // A quote inside the text closes the word, adds an escaped quote and opens the word again:
    // it's becomes 'it'\''s'. Other characters need no escape between single quotes.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Dovecot with its submission service, relaying to a sink: the transport's
// IMAP and SMTP logins both meet a real server.
test::SmtpSink& sink() { return test::submission_sink(); }
// The server and its sink are shared by the tests, so messages from earlier tests may already be
// in the sink. Tests therefore count from the number they found before sending.
test::Dovecot& dovecot() { return test::submission_dovecot(); }

// The user's account on that Dovecot: IMAP with TLS, submission with STARTTLS.
mail::AccountConfig mail_account(const test::DovecotUser& user, std::string id, mail::AuthMethod auth) {
    auto a = test::dovecot_account(dovecot(), user);
    // The id also names the account's keyring entries, so it must be the one the program stored
    // its tokens or certificate under.
    a.id = std::move(id);
    a.auth_method = auth;
    a.smtp_host = dovecot().host();
    a.smtp_port = dovecot().submission_port();
    a.smtp_security = mail::Security::starttls;
    return a;
}

// One message through the transport's SMTP login and delivery: "ok" or the error text.
rt::Task<std::string> smtp_send(mail::AccountConfig account, mail::MailSecrets secrets) {
    mail::OutgoingMessage m;
    m.to = {account.email};
    m.subject = "signed in";
    m.body_text = "hello";
    const std::optional<mail::ReplyRef> no_ref;
    const std::optional<std::string> no_folder;
    auto r = co_await mail::send_outgoing_message(account, secrets, m, no_ref, std::nullopt, no_folder, true);
    // The error becomes an ordinary value, so a failed comparison with "ok" prints the reason.
    co_return r ? std::string("ok") : r.error();
}

// Test answers have this shape whether a command succeeds or refuses: "ok" tells which, and
// "value" holds the result or the refusal's text.
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json refused(std::string text) { return {{"ok", false}, {"value", std::move(text)}}; }

// One program and one browser session serve the whole suite, so pages, keyring entries and the
// record of opened addresses outlast a single test. Tests clear what they depend on before they
// use it.
struct MailCommands : ::testing::Test {
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::unique_ptr<test::WebDriver> driver;
    // Whether the program runs with the test CA trusted and the portal name
    // on 127.0.0.1 (a mount namespace could be made).
    static inline bool trusted = false;
    static inline fs::path opened_record;

    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("halvrin-mail-e2e");
        const fs::path data = home->path() / "data", config = home->path() / "config";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        // The program inherits these when it is started below, so they must be set first. They
        // point the desktop's lookup of applications and default handlers at the temporary
        // directory instead of the user's own.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);

        // The system browser: a handler that writes down each address it is given.
        opened_record = home->path() / "opened.txt";
        const fs::path recorder = home->path() / "browser";
        // The script appends one line per address, and printf with %s writes the address exactly
        // as given. The unnamed stream is closed at the end of the statement, so the file is
        // complete before it is made executable.
        std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                                << quoted(opened_record.string()) << "; done\n";
        fs::permissions(recorder, fs::perms::owner_all);
        // Declares the recorder as an application for http and https; %u hands it the address as
        // an argument.
        std::ofstream(data / "applications" / "halvrin-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
        // Claiming the schemes only makes the recorder a candidate. This list makes it the
        // default, naming it by its desktop file.
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=halvrin-test-browser.desktop\n"
                                                   "x-scheme-handler/http=halvrin-test-browser.desktop\n";

        std::string binary = std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv";
        // A trial run: the command succeeds only where this user may create a mount namespace.
        // Private propagation keeps mounts made inside from appearing in the rest of the system.
        trusted = std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
        if (trusted) {
            const fs::path roots = home->path() / "roots.pem", hosts = home->path() / "hosts",
                           wrapper = home->path() / "halvrin-dorv";
            // The system's roots are kept and the test CA is added to them. The newline between
            // keeps the last line of one certificate and the first of the next apart if the system
            // file does not end in one.
            std::ofstream(roots) << read_file(kSystemRoots) << "\n" << test::HttpsServer::ca_pem();
            // The file replaces /etc/hosts as a whole within the namespace, so the localhost names
            // have to be repeated here.
            std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 portal.halvrin.example\n";
            // The wrapper runs twice. The first time HALVRIN_TEST_NS is empty, so it starts itself
            // again inside a new namespace with the variable set; the second time it mounts both
            // files and becomes the program. The variable is removed in between so the program
            // does not see it. A failed mount ends with 97, so the program never runs with the
            // ordinary files while the tests believe otherwise.
            std::ofstream(wrapper) << "#!/bin/sh\n"
                                      "if [ -z \"$HALVRIN_TEST_NS\" ]; then\n"
                                      "  HALVRIN_TEST_NS=1 exec unshare --mount --propagation private \"$0\" \"$@\"\n"
                                      "fi\n"
                                      "unset HALVRIN_TEST_NS\n"
                                      "mount --bind " << quoted(roots.string()) << " " << kSystemRoots << " || exit 97\n"
                                      "mount --bind " << quoted(hosts.string()) << " /etc/hosts || exit 97\n"
                                      "exec " << quoted(binary) << " \"$@\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            // From here on the driver starts the wrapper; without a namespace it starts the
            // program directly.
            binary = wrapper.string();
        }
        auto d = test::start_program(binary);
        // On failure the driver stays null, which the suite's teardown allows for.
        ASSERT_TRUE(d.ok()) << d.error();
        driver = std::move(*d);
        open("halvrin://localhost/index.html");
    }

    static void TearDownTestSuite() {
        if (driver) {
            EXPECT_TRUE(driver->delete_session().ok());
        }
        // The order matters: the session is ended, then the driver goes, and the directory comes
        // last because the wrapper, the browser script and the program's data lie in it.
        driver.reset();
        home.reset();
    }

    // Two kinds of failure are kept apart. A command's refusal is a normal answer with "ok" false;
    // only when the driver cannot run the call at all does the test fail here, and the null
    // returned then equals none of the expected answers.
    static json call(const std::string& command, json args) {
        auto r = test::invoke(*driver, command, args);
        EXPECT_TRUE(r.ok()) << command << ": " << r.error();
        return r.ok() ? *r : json(nullptr);
    }

    static void open(const std::string& url) {
        auto s = test::open_page(*driver, url);
        ASSERT_TRUE(s.ok()) << s.error();
    }

    // The addresses the system browser was given, once `n` arrived.
    static std::vector<std::string> opened(std::size_t n) {
        std::vector<std::string> lines;
        // The handler runs as a separate process, so its lines may arrive late. The file is read
        // afresh up to 100 times, 50 ms apart, about five seconds in all. After that whatever is
        // there is returned, and the caller's comparison shows what is lacking. A file that does
        // not exist yet counts as no lines.
        for (int i = 0; i < 100; ++i) {
            lines.clear();
            std::ifstream in(opened_record);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= n) break;
            std::this_thread::sleep_for(50ms);
        }
        return lines;
    }

    // How the identity providers of a test serve: TLS when the program trusts the test CA.
    static test::HttpsServer::Options provider_options() { return {.tls = trusted}; }

    // The process id keeps runs that share one keyring from meeting each other's entries, for
    // example "e2e-cert-4711".
    static std::string account_id(const std::string& what) { return "e2e-" + what + "-" + std::to_string(::getpid()); }

    static std::optional<mail::TokenSet> stored_tokens(const std::string& id) {
        // A missing entry and a failed read both give no set. Text that is present but cannot be
        // parsed also fails the test.
        auto text = secrets::mail_keyring_get(mail::oauth_entry(id));
        if (!text) return std::nullopt;
        auto set = mail::token_set_from_text(*text);
        EXPECT_TRUE(set) << set.error();
        return set ? std::optional(*set) : std::nullopt;
    }

    void SetUp() override {
        HALVRIN_REQUIRE_SECRET_SERVICE();
        // Goes back to the program's own page, since a test may leave the window on a remote one,
        // where these commands are refused.
        open("halvrin://localhost/index.html");
    }
};

// The account as a page sends it.
json account_json(const mail::AccountConfig& a) {
    // Any method other than a client certificate is sent as "oauth2". The security settings are
    // not sent.
    json j = {{"id", a.id},
              {"email", a.email},
              {"imap_host", a.imap_host},
              {"imap_port", a.imap_port},
              {"smtp_host", a.smtp_host},
              {"smtp_port", a.smtp_port},
              {"auth_method", a.auth_method == mail::AuthMethod::client_cert ? "client_cert" : "oauth2"}};
    // Optional fields are left out when unset, not sent as null.
    if (a.server_ca_pem) j["server_ca_pem"] = *a.server_ca_pem;
    if (a.dav_base_url) j["dav_base_url"] = *a.dav_base_url;
    if (a.directory_url) j["directory_url"] = *a.directory_url;
    return j;
}

// Goes through the token set's text form, the one stored_tokens() reads back from the keyring, so
// page and keyring use the same field names.
json token_json(const mail::TokenSet& t) { return json::parse(mail::token_set_text(t)); }

// Header pairs as a page sends them: an array of two-element arrays.
json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    json out = json::array();
    // An array keeps the order and allows a name twice, which an object could not. The inner
    // json::array is spelled out because the library would read a plain brace list of pairs that
    // begin with strings as an object.
    for (const auto& [name, value] : list) out.push_back(json::array({name, value}));
    return out;
}

// A DAV and directory server: every request under /remote.php/dav and to the
// directory is recorded and answered.
struct DavServer {
    test::HttpsServer server;
    DavServer() {
        // The first matching registration answers.
        server.on("GET", "/remote.php/dav/moved", test::HttpReply::redirect(301, "https://elsewhere.example/x"));
        server.on("*", "/remote.php/dav/*", [](const test::HttpRequest& r) {
            test::HttpReply reply;
            // 207 is the multi-status answer WebDAV gives to PROPFIND; other methods get 200.
            reply.status = r.method == "PROPFIND" ? 207 : 200;
            // The value of X-Odd has bytes outside ASCII, to show what the relay makes of a header
            // it cannot pass on as plain text.
            reply.headers = {{"Content-Type", "application/xml; charset=utf-8"}, {"DAV", "1, 2, calendar-access"},
                             {"X-Odd", "caf\xc3\xa9"}};
            // The single byte 0xff is not valid UTF-8, so the relay must replace it before the
            // body can travel as JSON. An answer to HEAD has no body.
            reply.body = r.method == "HEAD" ? "" : "<multistatus>\xff</multistatus>";
            return reply;
        });
        server.on("GET", "/api/directory/users", [](const test::HttpRequest&) {
            auto reply = test::HttpReply::json(200, R"([{"email":"ana@halvrin.example"}])");
            // Sent so that the test can show the directory relay leaves the server's headers out.
            reply.headers.push_back({"X-Directory", "1"});
            return reply;
        });
    }
    mail::AccountConfig account() const {
        mail::AccountConfig a;
        a.id = "dav-account";
        a.email = "ana@halvrin.example";
        a.imap_host = "127.0.0.1";
        a.smtp_host = "127.0.0.1";
        a.auth_method = mail::AuthMethod::oauth2;
        // The account brings its own CA, so these requests work even where the program's root file
        // could not be extended.
        a.server_ca_pem = test::HttpsServer::ca_pem();
        // The base ends in a slash and the pages' paths begin with one; the requests recorded
        // below show that the join does not double it.
        a.dav_base_url = server.url("/remote.php/dav/");
        a.directory_url = server.url("/api/directory/users");
        return a;
    }
};

// The expiry lies far ahead and there is no refresh token, so a relay uses the set as it stands
// and has no reason to contact the issuer.
mail::TokenSet fresh_tokens(std::string access) {
    mail::TokenSet t;
    t.access_token = std::move(access);
    t.expires_at = 4102444800;  // 2100
    t.issuer = "https://id.halvrin.example/realms/x";
    t.client_id = "halvrin";
    return t;
}

TEST_F(MailCommands, OAuthSignInStoresATokenSetThatDovecotAcceptsAndTheRelayRenews) {
    const auto user = dovecot().make_user("e2e-oauth");
    // The provider is given Dovecot and the user's address because the tokens it issues must later
    // pass Dovecot's own check.
    test::IdentityProvider idp(&dovecot(), user.email, provider_options());
    const std::string id = account_id("oauth");
    (void)secrets::mail_keyring_delete(mail::oauth_entry(id));

    // The program's sign-in window loads the provider's page, which redirects
    // to the loopback listener; the answer names the token set's address.
    auto started = call("mail_oauth_start", {{"accountId", id},
                                             {"issuer", idp.issuer() + "//"},
                                             {"clientId", idp.client_id},
                                             {"loginHint", "  " + user.email + " "}});
    // The call comes back only after the sign-in window has finished the whole exchange, so the
    // status is already "complete" and there is no address left for the page to open.
    ASSERT_EQ(started, ok({{"status", "complete"}, {"email", user.email}, {"auth_url", nullptr}}));
    ASSERT_EQ(idp.authorizations().size(), 1u);
    auto auth = idp.authorizations().at(0);
    // The page sent the address with spaces around it; they are trimmed before the provider sees
    // it.
    EXPECT_EQ(auth["login_hint"], user.email);
    EXPECT_EQ(auth["scope"], "openid email offline_access");
    // The listener's port differs from run to run, so only the beginning and the end of the
    // address are compared.
    EXPECT_TRUE(auth["redirect_uri"].starts_with("http://127.0.0.1:")) << auth["redirect_uri"];
    EXPECT_TRUE(auth["redirect_uri"].ends_with("/callback")) << auth["redirect_uri"];
    EXPECT_EQ(idp.token_requests("authorization_code"), 1u);  // the verifier matched the challenge

    auto stored = stored_tokens(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, idp.access_tokens().at(0));
    EXPECT_EQ(stored->refresh_token, idp.refresh_tokens().at(0));
    EXPECT_EQ(stored->email, user.email);
    // The two slashes the page appended to the issuer are gone from the stored set.
    EXPECT_EQ(stored->issuer, idp.issuer());
    EXPECT_EQ(stored->client_id, idp.client_id);

    // The transport's logins with what the program stored.
    auto account = mail_account(user, id, mail::AuthMethod::oauth2);
    mail::MailSecrets secrets;
    // The logins use what was read back from the keyring, not the provider's copy, so they also
    // prove that the stored text is complete.
    secrets.oauth = *stored;
    EXPECT_EQ(test::run_task(mail::testing::imap_login(account, secrets)), "ok");
    // Counted before sending, because the sink is shared. Submission may accept a message before
    // the relay hands it on, hence the wait for one more.
    const auto delivered = sink().messages().size();
    EXPECT_EQ(test::run_task(smtp_send(account, secrets)), "ok");
    ASSERT_TRUE(sink().wait_for(delivered + 1));
    EXPECT_EQ(sink().messages().back().mail_from, user.email);

    // The directory relay takes the stored set when the page sends none, and
    // renews a set that is about to expire, keeping the refresh token when
    // the answer has none.
    DavServer dav;
    account.directory_url = dav.server.url("/api/directory/users");
    account.server_ca_pem = test::HttpsServer::ca_pem();
    auto listed = call("directory_request", {{"account", account_json(account)}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ASSERT_EQ(dav.server.requests().size(), 1u);
    // The access token is unchanged: a set that is still valid is used without renewal.
    EXPECT_EQ(dav.server.requests().at(0).header("authorization"), "Bearer " + stored->access_token);

    // The first pass has the provider hand out a new refresh token, the second has it leave the
    // token out. The second starts from what the first stored, so the token kept there is the one
    // from the first renewal.
    for (bool new_refresh : {true, false}) {
        idp.renewal_gives_refresh_token = new_refresh;
        auto before = stored_tokens(id);
        ASSERT_TRUE(before);
        auto expiring = *before;
        // Only the copy the page sends is made to look expired; the keyring still holds the valid
        // set. The changed entry afterwards therefore shows that the relay wrote its renewed
        // tokens back.
        expiring.expires_at = 0;
        auto renewed = call("directory_request", {{"account", account_json(account)}, {"secrets", {{"oauth", token_json(expiring)}}}});
        ASSERT_EQ(renewed["ok"], true) << renewed.dump();
        auto after = stored_tokens(id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->access_token, idp.access_tokens().back());
        EXPECT_NE(after->access_token, before->access_token);
        EXPECT_EQ(after->refresh_token, new_refresh ? idp.refresh_tokens().back() : before->refresh_token);
        // The request that triggered the renewal already carries the new token, not the expired
        // one.
        EXPECT_EQ(dav.server.requests().back().header("authorization"), "Bearer " + after->access_token);
    }
    // One renewal per pass, and none for the earlier request with a valid set.
    EXPECT_EQ(idp.token_requests("refresh_token"), 2u);
    secrets.oauth = stored_tokens(id);
    EXPECT_EQ(test::run_task(mail::testing::imap_login(account, secrets)), "ok");

    // The loopback sign-in registers nothing for the link-borne completion.
    EXPECT_EQ(call("mail_oauth_complete", {{"callbackUrl", "halvrindorv://oauth/callback?code=c&state=" + auth["state"]}}),
              refused("unknown or expired oauth state"));
    (void)secrets::mail_keyring_delete(mail::oauth_entry(id));
}

TEST_F(MailCommands, ASignInWhoseWindowIsClosedIsCancelledAndStoresNothing) {
    // A provider whose page the user closes instead of signing in.
    test::HttpsServer provider(provider_options());
    provider.on("GET", "/realms/w/protocol/openid-connect/auth", [](const test::HttpRequest&) {
        // The short delay lets the page finish loading before its script closes the window.
        auto r = test::HttpReply::text(200, "<html><body>Anmelden<script>setTimeout(() => window.close(), 300)</script></body></html>");
        // The helper's reply is plain text. Without the HTML type the browser would show the
        // script instead of running it.
        r.headers = {{"Content-Type", "text/html"}};
        return r;
    });
    const std::string id = account_id("cancelled");
    (void)secrets::mail_keyring_delete(mail::oauth_entry(id));
    // The start command waits for the sign-in to end, so the closed window is reported as its
    // answer.
    EXPECT_EQ(call("mail_oauth_start", {{"accountId", id}, {"issuer", provider.url("/realms/w")}, {"clientId", "halvrin"}}),
              refused("Anmeldung abgebrochen"));
    // The single request is the sign-in page itself, so no token was asked for.
    ASSERT_EQ(provider.request_count(), 1u);
    EXPECT_EQ(provider.requests().at(0).path, "/realms/w/protocol/openid-connect/auth");
    EXPECT_FALSE(stored_tokens(id));
}

// What the token endpoint answers reaches the page as its own text, and
// what the tokens claim reaches the stored set; a refused exchange stores
// nothing. The provider here redirects at once and answers as it is told.
TEST_F(MailCommands, TokenEndpointAnswersDecideWhatThePageGetsAndWhatIsStored) {
    test::HttpsServer provider(provider_options());
    provider.on("GET", "/realms/s/protocol/openid-connect/auth", [](const test::HttpRequest& r) {
        // The return address and the state come from the request, because the program chooses both
        // anew for each sign-in. The code may be fixed: this provider does not check it.
        auto q = test::parse_form(r.query);
        return test::HttpReply::redirect(302, q["redirect_uri"] + "?code=c1&state=" + q["state"]);
    });
    const std::string id = account_id("claims");
    const std::string email_jwt = test::fixture_jwt(R"({"email":"from-access@x.org"})");
    struct Case {
        const char* name;
        test::HttpReply reply;
        json want;                         // the page's answer
        std::optional<std::string> email;  // of the stored set, when one is stored
        std::vector<std::string> aliases;
    };
    // An HTTP error is passed on with its status and body. An answer of 200 that cannot be read
    // gives one fixed text, whether it is no JSON at all or has a lifetime that is not a whole
    // number. An access token that is not a JWT is still accepted; the email is then null.
    const Case cases[] = {
        {"refused grant", test::HttpReply::json(400, R"({"error":"invalid_grant"})"),
         refused(R"(token endpoint HTTP 400 Bad Request: {"error":"invalid_grant"})"), std::nullopt, {}},
        {"not JSON", test::HttpReply::text(200, "<html>Anmelden</html>"), refused("error decoding response body"),
         std::nullopt, {}},
        {"fractional lifetime", test::HttpReply::json(200, R"({"access_token":"a","expires_in":3600.5})"),
         refused("error decoding response body"), std::nullopt, {}},
        {"opaque token, no ID token", test::HttpReply::json(200, R"({"access_token":"opaque"})"),
         ok({{"status", "complete"}, {"email", nullptr}, {"auth_url", nullptr}}), std::nullopt, {}},
        {"ID token's email not a string: the access token's",
         test::HttpReply::json(200, json{{"access_token", email_jwt},
                                         {"id_token", test::fixture_jwt(R"({"email":5,"mail_aliases":["B@X.org"]})")}}
                                        .dump()),
         ok({{"status", "complete"}, {"email", "from-access@x.org"}, {"auth_url", nullptr}}), "from-access@x.org",
         {"b@x.org"}},
        {"empty email and filtered aliases",
         test::HttpReply::json(
             200, json{{"access_token", email_jwt},
                       {"id_token", test::fixture_jwt(
                                        R"({"email":"","mail_aliases":"A@x.org, a@X.org ,bad, <c@x.org>,d @x.org"})")}}
                      .dump()),
         ok({{"status", "complete"}, {"email", ""}, {"auth_url", nullptr}}), "", {"a@x.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)secrets::mail_keyring_delete(mail::oauth_entry(id));
        // The same route is registered again for each case, so the newest reply has to take the
        // place of the one before.
        provider.on("POST", "/realms/s/protocol/openid-connect/token", c.reply);
        EXPECT_EQ(call("mail_oauth_start", {{"accountId", id}, {"issuer", provider.url("/realms/s")}, {"clientId", "halvrin"}}),
                  c.want);
        auto stored = stored_tokens(id);
        // A set is stored exactly when the page was told of success. The entry was deleted before
        // the call, so a leftover from the previous case cannot pass for one.
        EXPECT_EQ(stored.has_value(), c.want["ok"].get<bool>());
        if (stored) {
            EXPECT_EQ(stored->email, c.email);
            EXPECT_EQ(stored->aliases, c.aliases);
            // None of the replies contains a refresh token, and its absence must be stored as
            // such.
            EXPECT_EQ(stored->refresh_token, std::nullopt);
        }
    }
    (void)secrets::mail_keyring_delete(mail::oauth_entry(id));
}

TEST_F(MailCommands, SignInRefusalsReachThePage) {
    struct Case {
        const char* command;
        json args;
        json want;
    };
    // The order of the checks shows in the texts. A callback without state and code is told about
    // the state first. An empty code counts as present, so that case gets as far as the lookup of
    // the state. For portals, http is refused although the host would be allowed, and the
    // backslash is refused outright because URL parsers differ on whether the host ends there: one
    // may read portal.halvrin.example, another 127.0.0.1.
    const Case cases[] = {
        {"mail_oauth_start",
         {{"accountId", "x"}, {"issuer", "http://id.halvrin.example/realms/x"}, {"clientId", "halvrin"}},
         refused("token request: issuer must use https")},
        {"mail_oauth_start", {{"accountId", "x"}, {"issuer", "https://id"}}, refused("command mail_oauth_start missing required key clientId")},
        {"mail_oauth_complete", {{"callbackUrl", "halvrindorv://oauth/callback"}}, refused("missing state in callback")},
        {"mail_oauth_complete", {{"callbackUrl", "halvrindorv://oauth/callback?state=s"}}, refused("missing code in callback")},
        {"mail_oauth_complete", {{"callbackUrl", "halvrindorv://oauth/callback?state=s&code="}},
         refused("unknown or expired oauth state")},
        {"mail_oauth_complete", {{"callbackUrl", 5}},
         refused("invalid args `callbackUrl` for command `mail_oauth_complete`: expected a string, found integer `5`")},
        {"mail_provision_cert_start", {{"portalUrl", "http://portal.halvrin.example"}, {"accountId", "x"}, {"email", "a@b"}},
         refused("portal_url must use https")},
        {"mail_provision_cert_start", {{"portalUrl", "https://127.0.0.1:9"}, {"accountId", "x"}, {"email", "a@b"}},
         refused("portal_url host 127.0.0.1 not in allowlist (must end with one of " +
                 device::portal::service_domains_text() + ")")},
        {"mail_provision_cert_start",
         {{"portalUrl", "https://portal.halvrin.example\\@127.0.0.1"}, {"accountId", "x"}, {"email", "a@b"}},
         refused("invalid portal_url: backslash in URL")},
        {"mail_provision_cert_poll", {{"portalUrl", "https://evil.example"}, {"accountId", "x"}, {"deviceCode", "d"}},
         refused("portal_url host evil.example not in allowlist (must end with one of " +
                 device::portal::service_domains_text() + ")")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.want) << c.command << " " << c.args.dump();
}

TEST_F(MailCommands, CertificateFromThePortalOpensDovecotWithExternal) {
    if (!trusted) GTEST_SKIP() << "no mount namespace here: the program cannot reach a portal on the test CA";
    const auto user = dovecot().make_user("e2e-cert");
    test::CertPortal portal;
    const std::string id = account_id("cert");
    const std::string portal_url = "https://portal.halvrin.example:" + std::to_string(portal.server.port());
    (void)secrets::mail_keyring_delete(mail::mail_cert_entry(id));
    // Forgets addresses opened by earlier tests, so that opened(1) waits for the one this test
    // causes.
    std::filesystem::remove(opened_record);

    auto started = call("mail_provision_cert_start", {{"portalUrl", portal_url + "//"}, {"accountId", id}, {"email", user.email}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The portal chooses the code, so it is taken from the answer, and the comparison that follows
    // checks the remaining fields and that there are no others.
    const std::string code = started["value"]["device_code"];
    EXPECT_EQ(started["value"], (json{{"device_code", code},
                                      {"portal_url", portal.server.url("/approve/" + code)},
                                      {"expires_in", 600}}));
    // The browser gets the approval address just as the portal named it, although the program
    // reached the portal under another host name.
    EXPECT_EQ(opened(1), std::vector<std::string>{portal.server.url("/approve/" + code)});
    // The request made at the start must wait in the keyring, since the later polls bring only the
    // device code.
    EXPECT_TRUE(secrets::mail_keyring_get(mail::pending_csr_entry(id)));

    const json poll = {{"portalUrl", portal_url}, {"accountId", id}, {"deviceCode", code}};
    // A poll moves the flow by at most one step. Before approval it reports "pending"; the first
    // poll after approval submits the signing request and reports "awaiting-csr"; the next one
    // fetches the certificate, stores it and reports "ready".
    EXPECT_EQ(call("mail_provision_cert_poll", poll), ok({{"status", "pending"}, {"email", user.email}, {"error", nullptr}}));
    portal.approve(code);
    EXPECT_EQ(call("mail_provision_cert_poll", poll), ok({{"status", "awaiting-csr"}, {"email", user.email}, {"error", nullptr}}));
    // The submission happened within the poll just made, and only once.
    EXPECT_EQ(portal.flow(code)->submissions, 1);
    EXPECT_EQ(call("mail_provision_cert_poll", poll), ok({{"status", "ready"}, {"email", user.email}, {"error", nullptr}}));

    auto record = secrets::mail_keyring_get(mail::mail_cert_entry(id));
    ASSERT_TRUE(record) << record.error();
    auto fields = json::parse(*record);
    EXPECT_EQ(fields["certificate_pem"], *portal.flow(code)->certificate_pem);
    // Certificate and key come from different sides, the portal and the program, so it is checked
    // that they belong together; otherwise the login below could not succeed.
    EXPECT_TRUE(mail::certificate_matches_key(fields["certificate_pem"].get<std::string>(),
                                              fields["private_key_pem"].get<std::string>()));
    // Once the certificate is stored, the pending entry has served its purpose and must not stay
    // behind.
    EXPECT_FALSE(secrets::mail_keyring_get(mail::pending_csr_entry(id)));

    const auto account = mail_account(user, id, mail::AuthMethod::client_cert);
    // The secrets are empty: the transport has to find the certificate and its key in the keyring
    // by the account's id.
    EXPECT_EQ(test::run_task(mail::testing::imap_login(account, mail::MailSecrets{})), "ok");
    const auto delivered = sink().messages().size();
    EXPECT_EQ(test::run_task(smtp_send(account, mail::MailSecrets{})), "ok");
    ASSERT_TRUE(sink().wait_for(delivered + 1));
    EXPECT_EQ(sink().messages().back().mail_from, user.email);

    // A repeated "ready" leaves the record with its key as it is.
    EXPECT_EQ(call("mail_provision_cert_poll", poll), ok({{"status", "ready"}, {"email", user.email}, {"error", nullptr}}));
    // The pending entry is gone by now, so the key could not be recovered if this poll overwrote
    // the record. The text must be identical.
    EXPECT_EQ(secrets::mail_keyring_get(mail::mail_cert_entry(id)).value_or(""), *record);

    // A page's device code stays one path segment of the status address.
    portal.server.clear_requests();
    auto hostile = call("mail_provision_cert_poll", {{"portalUrl", portal_url}, {"accountId", id}, {"deviceCode", "../../csr?x=1#y"}});
    EXPECT_EQ(hostile, refused("mail-cert poll: HTTP 404 Not Found"));
    ASSERT_EQ(portal.server.requests().size(), 1u);
    EXPECT_EQ(portal.server.requests().at(0).method, "GET");
    // Dots, slashes, the question mark and the hash are all percent-encoded. Left as they are,
    // "../../csr?x=1#y" would climb from /api/mail-cert/status/ to /api/csr with a query of the
    // page's choosing.
    EXPECT_EQ(portal.server.requests().at(0).target, "/api/mail-cert/status/%2E%2E%2F%2E%2E%2Fcsr%3Fx%3D1%23y");
    (void)secrets::mail_keyring_delete(mail::mail_cert_entry(id));
}

TEST_F(MailCommands, DavAndDirectoryRequestsReachTheServerAsThePageAsked) {
    DavServer dav;
    const auto account = dav.account();
    // The page sends its own token set, so this test does not depend on the keyring.
    const json secrets = {{"oauth", token_json(fresh_tokens("the-bearer"))}};

    // The method arrives padded and in lower case and is sent as PROPFIND. The header list mixes
    // names the relay must drop or set itself, in varied case, with two that pass: Content-Type
    // and a repeated Depth.
    auto answer = call("dav_request", {{"account", account_json(account)},
                                       {"secrets", secrets},
                                       {"req",
                                        {{"method", " propfind "},
                                         {"path", "/remote.php/dav/calendars/u1/"},
                                         {"headers", pairs({{"Depth", "1"}, {"Host", "evil.example"}, {"Authorization", "Basic eA=="},
                                                            {"COOKIE", "s=1"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"},
                                                            {"Connection", "close"}, {"Upgrade", "h2c"}, {"Proxy-Authorization", "x"},
                                                            {"Content-Type", "application/xml"}, {"Depth", "0"}})},
                                         {"body", "<propfind xmlns=\"DAV:\"/>"}}}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["status"], 207);
    // The invalid byte 0xff comes back as the replacement character U+FFFD, whose UTF-8 form is ef
    // bf bd.
    EXPECT_EQ(answer["value"]["body"], "<multistatus>\xef\xbf\xbd</multistatus>");
    const auto& headers = answer["value"]["headers"];
    // Header names reach the page in lower case.
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"dav", "1, 2, calendar-access"})), headers.end())
        << headers.dump();
    // A value that is not ASCII becomes empty, but the header itself is still listed.
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"x-odd", ""})), headers.end()) << headers.dump();

    ASSERT_EQ(dav.server.requests().size(), 1u);
    const auto seen = dav.server.requests().at(0);
    EXPECT_EQ(seen.method, "PROPFIND");
    EXPECT_EQ(seen.target, "/remote.php/dav/calendars/u1/");
    EXPECT_EQ(seen.body, "<propfind xmlns=\"DAV:\"/>");
    EXPECT_EQ(seen.header("authorization"), "Bearer the-bearer");
    // The account's token replaces the page's Basic credentials; a second line beside it would
    // leave the choice to the server.
    EXPECT_EQ(seen.header_count("authorization"), 1u);
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(dav.server.port()));
    // The length of the body actually sent, <propfind xmlns="DAV:"/>, which is 24 bytes, and not
    // the 99 the page claimed.
    EXPECT_EQ(seen.header("content-length"), "24");
    EXPECT_EQ(seen.header("content-type"), "application/xml");
    EXPECT_EQ(seen.header("user-agent"), "Halvrin.Dorv/1.6.15");
    // Both Depth lines arrive: the relay does not merge or deduplicate what it lets through.
    EXPECT_EQ(seen.header_count("depth"), 2u);
    for (const char* dropped : {"cookie", "transfer-encoding", "upgrade", "proxy-authorization"})
        EXPECT_EQ(seen.header_count(dropped), 0u) << dropped;
    // Compared by value and not by absence, since an HTTP client may send a Connection header of
    // its own.
    EXPECT_NE(seen.header("connection"), "close");

    // The array form; a redirect is the answer, not followed.
    auto moved = call("dav_request", {{"account", account_json(account)}, {"secrets", secrets}, {"req", {"get", "/moved"}}});
    ASSERT_EQ(moved["ok"], true) << moved.dump();
    EXPECT_EQ(moved["value"]["status"], 301);
    const auto& moved_headers = moved["value"]["headers"];
    EXPECT_NE(std::find(moved_headers.begin(), moved_headers.end(), json::array({"location", "https://elsewhere.example/x"})),
              moved_headers.end());
    // The path was taken relative to the account's base. This is also the last request the server
    // saw, and the page gets the 301 with its Location to handle itself.
    EXPECT_EQ(dav.server.requests().back().target, "/remote.php/dav/moved");

    // The directory: the fixed request, status and body, no headers.
    auto listed = call("directory_request", {{"account", account_json(account)}, {"secrets", secrets}});
    // The server did send X-Directory and a content type, yet the list of headers given to the
    // page is empty.
    EXPECT_EQ(listed, ok({{"status", 200}, {"headers", json::array()}, {"body", R"([{"email":"ana@halvrin.example"}])"}}));
    const auto dir = dav.server.requests().back();
    EXPECT_EQ(dir.method, "GET");
    EXPECT_EQ(dir.target, "/api/directory/users");
    EXPECT_EQ(dir.header("authorization"), "Bearer the-bearer");
    EXPECT_EQ(dir.header("accept"), "application/json");

    // A certificate account: no Authorization on DAV, no directory.
    auto cert_account = account;
    cert_account.auth_method = mail::AuthMethod::client_cert;
    auto head = call("dav_request", {{"account", account_json(cert_account)}, {"req", {{"method", "HEAD"}, {"path", "/x"}}}});
    // The page sent no secrets at all here, and an account with a certificate needs none for DAV.
    EXPECT_EQ(head["value"]["body"], "") << head.dump();
    EXPECT_EQ(dav.server.requests().back().header_count("authorization"), 0u);
    EXPECT_EQ(call("directory_request", {{"account", account_json(cert_account)}}),
              refused("Organisationsverzeichnis braucht ein OAuth-Token"));
}

TEST_F(MailCommands, RelayRefusalsReachThePageAndNothingIsSent) {
    DavServer dav;
    auto account = dav.account();
    const json secrets = {{"oauth", token_json(fresh_tokens("the-bearer"))}};
    // Builds the arguments around a valid token set, so that a refusal stems from the account or
    // request being varied.
    auto with = [&](const mail::AccountConfig& a, json req) {
        return json{{"account", account_json(a)}, {"secrets", secrets}, {"req", std::move(req)}};
    };
    auto plain = account;
    plain.dav_base_url = "http://dav.halvrin.example/remote.php/dav";
    plain.directory_url = "http://dav.halvrin.example/api/directory/users";
    auto none = account;
    // An address made only of spaces counts as none, just as the missing directory address does.
    none.dav_base_url = "  ";
    none.directory_url.reset();
    auto oauth_without_tokens = account;
    // An id of its own, so the keyring lookup at the end cannot find tokens stored by another
    // test.
    oauth_without_tokens.id = account_id("no-tokens");

    struct Case {
        const char* command;
        json args;
        std::string want;  // exact, or a prefix when it ends in "…"
    };
    // Several cases sit on an edge. "%2e%2E" is ".." once decoded, in either case of the hex
    // digits. "//evil.example/x" begins like a path, but joined to a base it would name another
    // host. A line break in a value, or a space or colon in a name, would break the header block.
    // The request must be an object or an array of enough elements, so a plain string and a lone
    // method are both refused.
    const Case cases[] = {
        {"dav_request", with(plain, {{"method", "GET"}, {"path", "/x"}}), "dav_base_url muss https sein"},
        {"dav_request", with(none, {{"method", "GET"}, {"path", "/x"}}), "Konto hat keine dav_base_url"},
        {"dav_request", with(account, {{"method", "COPY"}, {"path", "/x"}}), "DAV-Methode COPY nicht erlaubt"},
        {"dav_request", with(account, {{"method", "GET"}, {"path", "/a/%2e%2E/b"}}), "Pfad-Traversal ('..') ist nicht erlaubt"},
        {"dav_request", with(account, {{"method", "GET"}, {"path", "//evil.example/x"}}), "absolute URLs sind nicht erlaubt"},
        {"dav_request", with(account, {{"method", "GET"}, {"path", "/x"}, {"headers", pairs({{"X-A", "v\r\nInjected: 1"}})}}),
         "DAV-Request fehlgeschlagen: …"},
        {"dav_request", with(account, {{"method", "GET"}, {"path", "/x"}, {"headers", pairs({{"X-A ", "v"}})}}),
         "DAV-Request fehlgeschlagen: …"},
        {"dav_request", with(account, {{"method", "GET"}, {"path", "/x"}, {"headers", pairs({{"Bad:Name", "v"}})}}),
         "DAV-Request fehlgeschlagen: …"},
        {"dav_request", with(account, {{"method", "GET"}, {"path", "/x"}, {"headers", json::array({json::array({"X-A", "v", "w"})})}}),
         "invalid args `req` for command `dav_request`: …"},
        {"dav_request", with(account, "GET /x"), "invalid args `req` for command `dav_request`: …"},
        {"dav_request", with(account, {"GET"}), "invalid args `req` for command `dav_request`: …"},
        {"dav_request", {{"account", account_json(account)}},
         "invalid args `req` for command `dav_request`: command dav_request missing required key req"},
        {"directory_request", {{"account", account_json(plain)}, {"secrets", secrets}}, "directory_url muss https sein"},
        {"directory_request", {{"account", account_json(none)}, {"secrets", secrets}}, "Konto hat keine directory_url"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r["ok"], false) << c.command << " " << c.args.dump();
        // Checked before the conversion in the next line, which would throw for anything but a
        // string.
        ASSERT_TRUE(r["value"].is_string()) << r.dump();
        const std::string text = r["value"];
        // The ending stands for detail that is not fixed here, so something must follow the
        // prefix. Its length is taken from the string because the character is three bytes long in
        // UTF-8.
        if (c.want.ends_with("…")) {
            const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
            EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
        } else {
            EXPECT_EQ(text, c.want);
        }
    }
    // Without a set from the page or the keyring, an OAuth account has no token.
    (void)secrets::mail_keyring_delete(mail::oauth_entry(oauth_without_tokens.id));
    EXPECT_EQ(call("dav_request", {{"account", account_json(oauth_without_tokens)}, {"req", {"GET", "/x"}}}),
              refused("no stored OAuth token; please log in"));
    // Covers the whole test: each refusal above came before a connection was used to send
    // anything.
    EXPECT_EQ(dav.server.request_count(), 0u);
}

TEST_F(MailCommands, ARemotePageReachesNoneOfTheCommands) {
    // Plain HTTP, so the window can load the page whether or not the program trusts the test CA.
    test::HttpsServer site(test::HttpsServer::Options{.tls = false});
    site.on("GET", "/remote.html", [](const test::HttpRequest&) {
        auto r = test::HttpReply::text(200, "<html><body>remote</body></html>");
        r.headers = {{"Content-Type", "text/html"}};
        return r;
    });
    DavServer dav;
    // The window now shows a foreign origin, and the calls below are made from that page.
    open(site.url("/remote.html"));
    const json account = account_json(dav.account());
    // The arguments are complete and well formed, so a missing key or wrong type cannot be what
    // stops a call.
    const std::pair<const char*, json> calls[] = {
        {"mail_oauth_start", {{"accountId", "x"}, {"issuer", dav.server.url("/realms/x")}, {"clientId", "c"}}},
        {"mail_oauth_complete", {{"callbackUrl", "halvrindorv://oauth/callback?state=s&code=c"}}},
        {"mail_provision_cert_start", {{"portalUrl", "https://portal.halvrin.example"}, {"accountId", "x"}, {"email", "a@b"}}},
        {"mail_provision_cert_poll", {{"portalUrl", "https://portal.halvrin.example"}, {"accountId", "x"}, {"deviceCode", "d"}}},
        {"dav_request", {{"account", account}, {"req", {"GET", "/x"}}}},
        {"directory_request", {{"account", account}}},
    };
    // The exact text shows that the access list refused the command by name, before its own checks
    // could answer.
    for (const auto& [command, args] : calls)
        EXPECT_EQ(call(command, args), refused(std::string("Command ") + command + " not allowed by ACL")) << command;
    // The arguments point at this server, so a command that ran in spite of the refusal would have
    // left a request here.
    EXPECT_EQ(dav.server.request_count(), 0u);
}

}  // namespace
}  // namespace halvrin::app
