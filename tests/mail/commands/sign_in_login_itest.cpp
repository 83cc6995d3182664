// From sign-in to mail: an account signs in at the local identity provider
// (the test plays the browser), its token set lands in gnome-keyring under
// "oauth::{id}", and the IMAP transport logs in to Dovecot with the stored
// access token; then the set is renewed, with and without a new refresh
// token, and the renewed token logs in again.
#include "mail/oauth/renewal.hpp"
#include "mail/oauth/sign_in.hpp"
#include "mail/oauth/token_store.hpp"
#include "secrets/services.hpp"

#include "core/http/client.hpp"
#include "platform/keyring_itest_env.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/identity_provider.hpp"
#include "support/run_task.hpp"

#include "imap_login.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvrin::mail {
namespace {

using testing::imap_login;

using namespace std::chrono_literals;

// The sign-in window: the "page" it shows is fetched by a browser that
// follows the provider's redirect to the loopback listener.
class BrowsingWindow : public SignInWindows {
public:
    ~BrowsingWindow() override {
        if (browser_.joinable()) browser_.join();
    }
    Result<WindowClosedWait> open(std::string_view, std::string_view address) override {
        browser_ = std::thread([this, url = std::string(address)] {
            http::ClientOptions o;
            o.extra_ca_pem = test::HttpsServer::ca_pem();
            auto client = http::Client::create(o);
            http::Request r;
            r.url = url;
            auto answer = client->send_blocking(r);
            status = answer ? answer->status : -1;
        });
        return WindowClosedWait([this] { return closed_.wait(); });
    }
    void close_all() override { closed_.stop(); }

    std::atomic<int> status{0};

private:
    std::thread browser_;
    rt::StopSignal closed_;
};

TEST(SignInThenLogIn, StoredTokensOpenImapAndRenewalsKeepWorking) {
    HALVRIN_REQUIRE_SECRET_SERVICE();
    auto& dovecot = test::Dovecot::shared();
    const auto user = dovecot.make_user("signin");
    test::IdentityProvider idp(&dovecot, user.email);
    auto account = test::dovecot_account(dovecot, user);
    account.id = "itest-signin-" + user.email;
    const std::string entry = oauth_entry(account.id);

    BrowsingWindow window;
    OAuthStartDeps deps;
    deps.windows = &window;
    deps.token.extra_ca_pem = test::HttpsServer::ca_pem();
    deps.wait.timeout = 30s;
    auto started = test::run_task(mail_oauth_start({account.id, idp.issuer(), idp.client_id, user.email}, deps));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->email, user.email);
    EXPECT_EQ(window.status.load(), 200);

    // What gnome-keyring holds under the entry.
    auto text = secrets::mail_keyring_get(entry);
    ASSERT_TRUE(text) << text.error();
    auto stored = token_set_from_text(*text);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->access_token, idp.access_tokens().at(0));
    EXPECT_EQ(stored->refresh_token, idp.refresh_tokens().at(0));
    EXPECT_EQ(stored->issuer, idp.issuer());
    EXPECT_EQ(stored->client_id, idp.client_id);

    MailSecrets secrets;
    secrets.oauth = *stored;
    EXPECT_EQ(test::run_task(imap_login(account, secrets)), "ok");

    // Renewal with a new refresh token, then one whose answer has none.
    TokenEndpointSettings settings = deps.token;
    auto renewed = test::run_task(TokenRenewals::shared().renew(account.id, *stored, settings));
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->refresh_token, idp.refresh_tokens().at(1));
    idp.renewal_gives_refresh_token = false;
    auto kept = test::run_task(TokenRenewals::shared().renew(account.id, *renewed, settings));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->refresh_token, renewed->refresh_token);
    EXPECT_EQ(kept->access_token, idp.access_tokens().at(2));
    auto after = secrets::mail_keyring_get(entry);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, token_set_text(*kept));

    secrets.oauth = *kept;
    EXPECT_EQ(test::run_task(imap_login(account, secrets)), "ok");
    secrets.oauth->access_token = "not-a-token";
    EXPECT_NE(test::run_task(imap_login(account, secrets)), "ok");

    // The logout's part removes the entry.
    EXPECT_TRUE(test::run_task(TokenRenewals::shared().forget(account.id)));
    EXPECT_FALSE(secrets::mail_keyring_get(entry));
}

}  // namespace
}  // namespace halvrin::mail
