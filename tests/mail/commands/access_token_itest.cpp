// The access token the relays send: none for a certificate account, the
// page's set or else the stored one, renewed at the identity provider only
// when it is about to expire and can be renewed.
#include "mail/commands/access_token.hpp"
#include "mail/oauth/renewal.hpp"
#include "mail/oauth/token_store.hpp"

#include "secrets/services.hpp"
#include "support/identity_provider.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace halvrin::mail {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
std::uint64_t fixed_now() { return kNow; }

TokenSet tokens(std::string access, std::uint64_t expires_at, std::optional<std::string> refresh, std::string issuer) {
    TokenSet t;
    t.access_token = std::move(access);
    t.refresh_token = std::move(refresh);
    t.expires_at = expires_at;
    t.issuer = std::move(issuer);
    t.client_id = "halvrin";
    return t;
}

TEST(AccountAccessToken, TakesThePagesSetOrTheStoredOneAndRenewsOnlyWhatExpiresSoon) {
    test::MemoryKeyring keyring;
    test::IdentityProvider idp(nullptr, "anna@x.org");
    TokenEndpointSettings settings;
    settings.extra_ca_pem = test::HttpsServer::ca_pem();
    settings.now = fixed_now;

    AccountConfig account;
    account.id = "acc";
    account.auth_method = AuthMethod::oauth2;
    auto cert_account = account;
    cert_account.auth_method = AuthMethod::client_cert;
    auto with = [](TokenSet t) {
        MailSecrets s;
        s.oauth = std::move(t);
        return std::optional<MailSecrets>(s);
    };
    const auto fresh = tokens("fresh", kNow + 61, "r1", idp.issuer());
    const auto expired_for_good = tokens("old", kNow - 10, std::nullopt, idp.issuer());
    // Renewable in 60 seconds, with a refresh token the provider never issued.
    const auto expiring = tokens("expiring", kNow + 60, "unknown-refresh", idp.issuer());

    struct Case {
        const char* name;
        const AccountConfig* account;
        std::optional<MailSecrets> secrets;
        std::optional<std::string> stored;  // the text under "oauth::acc" beforehand
        std::string want;                   // the token, "-" for none, or "error: " and the text
    };
    const Case cases[] = {
        {"certificate account, nothing stored", &cert_account, std::nullopt, std::nullopt, "-"},
        {"certificate account, a set handed over", &cert_account, with(fresh), std::nullopt, "-"},
        {"the page's set, fresh", &account, with(fresh), std::nullopt, "fresh"},
        {"the page's set before the stored one", &account, with(fresh), token_set_text(expired_for_good), "fresh"},
        {"expired without a refresh token: as it is", &account, with(expired_for_good), std::nullopt, "old"},
        {"nothing handed over, nothing stored", &account, std::nullopt, std::nullopt,
         "error: no stored OAuth token; please log in"},
        {"secrets without a set: the stored one", &account, MailSecrets{}, token_set_text(fresh), "fresh"},
        {"stored text that is no token set", &account, std::nullopt, std::string("{\"access_token\":1}"),
         "error: invalid type: integer `1`, expected a string…"},
        {"renewal refused", &account, with(expiring), std::nullopt,
         R"(error: token endpoint HTTP 400 Bad Request: {"error":"invalid_grant","error_description":"refresh_token"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)secrets::mail_keyring_delete(oauth_entry("acc"));
        if (c.stored) {
            ASSERT_TRUE(secrets::mail_keyring_set(oauth_entry("acc"), *c.stored));
        }
        const MailSecrets given = c.secrets.value_or(MailSecrets{});
        auto got = test::run_task(load_fresh_token_set(*c.account, given, settings));
        std::string shown = got ? (*got ? (*got)->access_token : "-") : "error: " + got.error();
        if (c.want.ends_with("…")) {
            EXPECT_TRUE(shown.starts_with(c.want.substr(0, c.want.size() - std::string("…").size()))) << shown;
        } else {
            EXPECT_EQ(shown, c.want);
        }
        // Nothing but a renewal writes the store.
        EXPECT_EQ(secrets::mail_keyring_get(oauth_entry("acc")).value_or("none"), c.stored.value_or("none"));
    }
    EXPECT_EQ(idp.token_requests("refresh_token"), 1u);
}

// The clock of the test below: read first between reading the stored set
// and renewing it, where it runs a whole logout of the account.
std::atomic<int> clock_reads{0};
std::uint64_t now_after_a_logout() {
    if (clock_reads++ == 0) {
        // On a run time of its own: this is a worker of the global one.
        rt::Runtime other(1, 1);
        const auto forgotten = other.block_on(test::wrapped_task(TokenRenewals::shared().forget("acc-gap")));
        EXPECT_TRUE(forgotten && *forgotten);
    }
    return kNow;
}

TEST(AccountAccessToken, ALogoutAfterTheSetWasReadKeepsItsRenewalFromStoringAnything) {
    test::MemoryKeyring keyring;
    test::IdentityProvider idp(nullptr, "anna@x.org");
    TokenEndpointSettings settings;
    settings.extra_ca_pem = test::HttpsServer::ca_pem();
    settings.now = now_after_a_logout;
    AccountConfig account;
    account.id = "acc-gap";
    account.auth_method = AuthMethod::oauth2;
    ASSERT_TRUE(secrets::mail_keyring_set(oauth_entry("acc-gap"),
                                          token_set_text(tokens("expiring", kNow + 30, "r1", idp.issuer()))));

    auto got = test::run_task(load_fresh_token_set(account, MailSecrets{}, settings));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no stored OAuth token; please log in");
    EXPECT_EQ(idp.token_requests("refresh_token"), 0u);
    EXPECT_FALSE(secrets::mail_keyring_get(oauth_entry("acc-gap")));
    EXPECT_EQ(TokenRenewals::shared().slot_count(), 0u);
}

}  // namespace
}  // namespace halvrin::mail
