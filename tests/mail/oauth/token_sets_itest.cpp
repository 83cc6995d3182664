// Completing a sign-in from a callback address, and renewing stored token
// sets: the refresh token kept when the answer has none, renewals of one
// account serialised, a logout in between winning.
#include "mail/oauth/complete.hpp"
#include "mail/oauth/pkce.hpp"
#include "mail/oauth/redirect.hpp"
#include "mail/oauth/renewal.hpp"
#include "mail/oauth/token_store.hpp"

#include "core/http/client.hpp"
#include "secrets/services.hpp"

#include "support/identity_provider.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

namespace halvrin::mail {
namespace {

using namespace std::chrono_literals;
using test::IdentityProvider;

// gtest builds a new fixture, and with it a new keyring_, for each test, so a test reads back the
// token sets that its own sign-ins and renewals stored.
class TokenSetsTest : public ::testing::Test {
protected:

    TokenEndpointSettings settings() {
        TokenEndpointSettings s;
        s.extra_ca_pem = test::HttpsServer::ca_pem();
        return s;
    }
    // Reads the entry straight from the keyring backend and parses it. A missing entry and an
    // unreadable one both give nullopt, but the unreadable one also records a failure, so a check
    // that nothing is stored can't pass on a broken entry.
    std::optional<TokenSet> stored(const std::string& account) {
        auto text = store_->peek(std::string(secrets::kMailService), oauth_entry(account));
        if (!text) return std::nullopt;
        auto set = token_set_from_text(*text);
        EXPECT_TRUE(set) << set.error();
        return set ? std::optional<TokenSet>(*set) : std::nullopt;
    }

    test::MemoryKeyring keyring_;
    // A reference into keyring_, so it has to stay declared after it: members are initialised in
    // declaration order.
    const std::shared_ptr<platform::MemoryCredentialBackend>& store_ = keyring_.store;
};

// An authorization at the provider as a browser makes it, without following
// the redirect: gives the callback address the provider sends back.
std::string authorize(const IdentityProvider& idp, const PkceSet& pkce, const std::string& redirect_uri) {
    http::ClientOptions o;
    o.extra_ca_pem = test::HttpsServer::ca_pem();
    // The 302 itself is the result wanted here. Its Location header holds the callback address
    // with the code and the state in its query.
    o.follow_redirects = false;
    auto client = http::Client::create(o);
    http::Request request;
    request.url = authorization_url(idp.issuer(), idp.client_id, redirect_uri, pkce.challenge, pkce.state, std::nullopt);
    auto r = client->send_blocking(request);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. On failure the
    // caller gets an empty address, which holds neither state nor code.
    EXPECT_TRUE(r && r->status == 302);
    return r ? r->header("location").value_or("") : "";
}

TEST_F(TokenSetsTest, CompletesARegisteredSignInOnceAndStoresItsTokens) {
    IdentityProvider idp(nullptr, "anna@x.org");
    OAuthPending pending;
    auto pkce = *generate_pkce();
    const std::string redirect = "halvrindorv://oauth/callback";
    const std::string callback = authorize(idp, pkce, redirect);
    ASSERT_TRUE(callback.starts_with(redirect + "?code=")) << callback;
    // The entry must be in the map before completion runs, because the state in the callback is
    // the key that finds it. The verifier has to come from the same PKCE set whose challenge went
    // into the authorization address, or the provider refuses the exchange.
    test::run_task(pending.insert(pkce.state, {"acc-2", idp.issuer(), idp.client_id, redirect, pkce.verifier}));

    auto set = test::run_task(mail_oauth_complete(callback, pending, settings()));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->email, "anna@x.org");
    EXPECT_EQ(stored("acc-2"), *set);
    EXPECT_EQ(test::run_task(pending.size()), 0u);

    // The first completion took the entry out of the map, so the same callback now fails at the
    // lookup. The count of one code exchange below shows that the second try never reached the
    // provider.
    auto again = test::run_task(mail_oauth_complete(callback, pending, settings()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "unknown or expired oauth state");
    EXPECT_EQ(idp.token_requests("authorization_code"), 1u);
}

TEST_F(TokenSetsTest, CompletionRefusesCallbacksItCannotUse) {
    IdentityProvider idp(nullptr, "anna@x.org");
    OAuthPending pending;
    // No authorization is made for this entry, so the provider knows no code for it and an
    // exchange can only be refused.
    test::run_task(pending.insert("S", {"acc-3", idp.issuer(), idp.client_id, "halvrindorv://oauth/callback", "wrong"}));
    struct Case {
        const char* name;
        std::string callback;
        std::string error;
        std::size_t left;  // entries in the map afterwards
    };
    // The cases share one map and their order matters: the last one uses up the entry for S, so a
    // case added after it would find 0 entries left. In "x?state=S?code=c" only the first question
    // mark opens the query, so the state reads as "S?code=c" and there is no code. The error names
    // the code, not an unknown state, because both parameters are checked before the lookup.
    const Case cases[] = {
        {"no query", "halvrindorv://oauth/callback", "missing state in callback", 1},
        {"state in other letter case only", "x?STATE=S&code=c", "missing state in callback", 1},
        {"state without code", "x?state=S", "missing code in callback", 1},
        {"code behind a second question mark", "x?state=S?code=c", "missing code in callback", 1},
        {"unknown state", "x?state=T&code=c", "unknown or expired oauth state", 1},
        {"exchange refused: the entry is gone anyway", "x?state=S&code=unknown",
         R"(token endpoint HTTP 400 Bad Request: {"error":"invalid_grant","error_description":"code"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = test::run_task(mail_oauth_complete(c.callback, pending, settings()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(test::run_task(pending.size()), c.left);
    }
    // The first five cases fail before any request goes out; the one exchange counted belongs to
    // the last.
    EXPECT_EQ(idp.token_requests("authorization_code"), 1u);
    EXPECT_FALSE(stored("acc-3"));
}

// A stored set as a sign-in leaves it, about to expire.
TokenSet signed_in(IdentityProvider& idp, const std::string& account, TokenEndpointSettings s) {
    // The map can be local because the entry is used up before this returns. A call leaves two
    // requests at the provider, the authorization and the code exchange, which a test that counts
    // requests must include.
    OAuthPending pending;
    auto pkce = *generate_pkce();
    const std::string callback = authorize(idp, pkce, "halvrindorv://oauth/callback");
    test::run_task(pending.insert(pkce.state, {account, idp.issuer(), idp.client_id, "halvrindorv://oauth/callback", pkce.verifier}));
    auto set = test::run_task(mail_oauth_complete(callback, pending, s));
    EXPECT_TRUE(set) << set.error();
    return *set;
}

TEST_F(TokenSetsTest, RenewalKeepsTheRefreshTokenWhenTheAnswerHasNone) {
    IdentityProvider idp(nullptr, "anna@x.org");
    TokenRenewals renewals;
    const TokenSet first = signed_in(idp, "acc-4", settings());
    // Without a refresh token to begin with, the comparisons below would show nothing about
    // keeping or replacing it.
    ASSERT_TRUE(first.refresh_token);

    auto second = test::run_task(renewals.renew("acc-4", first, settings()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->access_token, first.access_token);
    EXPECT_EQ(second->refresh_token, idp.refresh_tokens().back());
    EXPECT_NE(second->refresh_token, first.refresh_token);
    EXPECT_EQ(stored("acc-4"), *second);

    // Up to here each renewal brought a new refresh token. From now on the answer has none, so the
    // result has to carry over the one from the set passed in; dropping it would leave the account
    // unable to renew again.
    idp.renewal_gives_refresh_token = false;
    auto third = test::run_task(renewals.renew("acc-4", *second, settings()));
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(third->access_token, second->access_token);
    EXPECT_EQ(third->refresh_token, second->refresh_token);
    EXPECT_EQ(stored("acc-4"), *third);
    // And that kept token still renews.
    auto fourth = test::run_task(renewals.renew("acc-4", *third, settings()));
    ASSERT_TRUE(fourth) << fourth.error();
    // Three requests for three renewals: the fourth set came from the provider too, and not from
    // what was already stored.
    EXPECT_EQ(idp.token_requests("refresh_token"), 3u);
}

TEST_F(TokenSetsTest, RenewalsOfOneAccountRunOneAtATime) {
    IdentityProvider idp(nullptr, "anna@x.org");
    TokenRenewals renewals;
    const TokenSet first = signed_in(idp, "acc-5", settings());
    // Keeps the first request open long enough for the other caller to arrive while it runs.
    idp.token_delay = 300ms;
    // Both callers hold the same expiring set. The provider rotates refresh
    // tokens, so a second request with the old one would be refused.
    auto a = std::async(std::launch::async, [&] { return test::run_task(renewals.renew("acc-5", first, settings())); });
    auto b = std::async(std::launch::async, [&] { return test::run_task(renewals.renew("acc-5", first, settings())); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    // Whichever caller comes second waits, then gets the set the first one stored instead of
    // sending its own outdated refresh token. Equal results and a single request together show
    // this.
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(idp.token_requests("refresh_token"), 1u);
    EXPECT_EQ(stored("acc-5"), *ra);
    // Nothing of the account is kept once no renewal runs.
    EXPECT_EQ(renewals.slot_count(), 0u);
}

TEST_F(TokenSetsTest, ALogoutDuringARenewalWins) {
    IdentityProvider idp(nullptr, "anna@x.org");
    TokenRenewals renewals;
    const TokenSet first = signed_in(idp, "acc-6", settings());
    // Leaves time for both the logout and the late renewal to queue up behind the request in
    // flight.
    idp.token_delay = 500ms;
    auto renewal = std::async(std::launch::async, [&] { return test::run_task(renewals.renew("acc-6", first, settings())); });
    // The logout may start only once the renewal is at the provider; otherwise it could run first
    // and no renewal would be in flight.
    ASSERT_TRUE(idp.server.wait_for_requests(3));  // authorization, code exchange, the renewal
    auto logout = std::async(std::launch::async, [&] { return test::run_task(renewals.forget("acc-6")); });
    auto late = std::async(std::launch::async, [&] {
        // Gives the logout a head start, yet stays well inside the 500 ms for which the first
        // renewal is held.
        std::this_thread::sleep_for(50ms);
        return test::run_task(renewals.renew("acc-6", first, settings()));
    });
    // The renewal still succeeds for its own caller. The logout wins in the store: no entry is
    // left, in whichever order the two waiters got the lock.
    EXPECT_TRUE(renewal.get());
    EXPECT_TRUE(logout.get());
    // The late renewal waited for the lock: it either took the fresh result
    // of the first one or found the account logged out; it asked nobody.
    (void)late.get();
    EXPECT_FALSE(stored("acc-6"));
    EXPECT_EQ(idp.token_requests("refresh_token"), 1u);
    EXPECT_EQ(renewals.slot_count(), 0u);
}

TEST(TokenRenewalRule, RenewsWithARefreshTokenWithinSixtySeconds) {
    TokenSet s;
    // The margin includes its edge: at 1000 exactly 60 seconds are left and the set is due, at 999
    // there are 61 and it is not.
    s.expires_at = 1060;
    s.refresh_token = "r";
    EXPECT_TRUE(token_needs_renewal(s, 1000));
    EXPECT_FALSE(token_needs_renewal(s, 999));
    s.expires_at = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(token_needs_renewal(s, 1000));
    s.expires_at = 5;  // the margin does not wrap past the top
    EXPECT_TRUE(token_needs_renewal(s, std::numeric_limits<std::uint64_t>::max() - 10));
    // Without a refresh token there is nothing to renew with, so the answer is no even though the
    // expiry lies behind the current time.
    s.expires_at = 0;
    s.refresh_token.reset();
    EXPECT_FALSE(token_needs_renewal(s, 1000));
}

}  // namespace
}  // namespace halvrin::mail
