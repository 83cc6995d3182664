// The account's token set as the commands get it, its aliases and the
// logout, over an in-memory credential store: where the set comes from, when
// it is handed out unchanged, what the logout removes, what a failing store
// leaves.
#include "mail/commands/access_token.hpp"
#include "mail/commands/idle_watch.hpp"
#include "mail/commands/logout.hpp"
#include "mail/oauth/token_store.hpp"

#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

constexpr std::string_view kService = "halvrin-dorv-mail";

AccountConfig oauth_account(std::string email = "Me@Example.org") {
    AccountConfig a;
    a.id = "acc";
    a.email = std::move(email);
    return a;
}

TokenSet token_set(std::vector<std::string> aliases, std::uint64_t expires_at = 4102444800) {
    return TokenSet{"stored-access", std::nullopt, expires_at, "me@example.org", std::move(aliases), "https://id.example",
                    "client"};
}

std::string outcome(const Result<std::optional<TokenSet>>& r) {
    if (!r) return "error: " + r.error();
    return *r ? (*r)->access_token : "none";
}

TEST(AccessToken, WhereTheSetComesFrom) {
    test::MemoryKeyring keyring;
    AccountConfig cert = oauth_account();
    cert.auth_method = AuthMethod::client_cert;
    MailSecrets from_page;
    from_page.oauth = token_set({});
    from_page.oauth->access_token = "page-access";
    // Expired long ago and no refresh token: handed out as it is, no request.
    MailSecrets expired;
    expired.oauth = token_set({}, 1);
    expired.oauth->access_token = "expired-access";

    // A client_cert account reads nothing, even with a set in its secrets.
    EXPECT_EQ(outcome(test::run_task(load_fresh_token_set(cert, from_page))), "none");
    EXPECT_TRUE(keyring.store->calls().empty());
    EXPECT_EQ(outcome(test::run_task(load_fresh_token_set(oauth_account(), from_page))), "page-access");
    EXPECT_EQ(outcome(test::run_task(load_fresh_token_set(oauth_account(), expired))), "expired-access");
    EXPECT_TRUE(keyring.store->calls().empty());

    EXPECT_EQ(outcome(test::run_task(load_fresh_token_set(oauth_account(), MailSecrets{}))),
              "error: no stored OAuth token; please log in");
    keyring.store->put(std::string(kService), "oauth::acc", "{\"access_token\":\"x\"} trailing");
    EXPECT_TRUE(outcome(test::run_task(load_fresh_token_set(oauth_account(), MailSecrets{}))).starts_with("error: "));
    keyring.store->put(std::string(kService), "oauth::acc", token_set_text(token_set({})) + " \r\n");
    EXPECT_EQ(outcome(test::run_task(load_fresh_token_set(oauth_account(), MailSecrets{}))), "stored-access");
}

std::string aliases_text(const Result<std::vector<std::string>>& r) {
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& a : *r) out += (out.empty() ? "" : ",") + a;
    return "[" + out + "]";
}

TEST(Aliases, FromThePagesSetOrTheStoredOneWithoutTheOwnAddress) {
    test::MemoryKeyring keyring;
    const auto account = oauth_account("  Me@Example.org ");
    MailSecrets page;
    page.oauth = token_set({"me@example.org", "team@example.org", "Me@Example.org", "team@example.org"});
    EXPECT_EQ(aliases_text(test::run_task(account_aliases(account, page))),
              "[team@example.org,Me@Example.org,team@example.org]");
    // No set from the page: the stored one's.
    keyring.store->put(std::string(kService), "oauth::acc", token_set_text(token_set({"sales@example.org"})));
    EXPECT_EQ(aliases_text(test::run_task(account_aliases(account, MailSecrets{}))), "[sales@example.org]");
    AccountConfig cert = account;
    cert.auth_method = AuthMethod::client_cert;
    EXPECT_EQ(aliases_text(test::run_task(account_aliases(cert, MailSecrets{}))), "[]");
}

rt::Task<Status> held_session(const AccountConfig&, const MailSecrets&, EventSink, std::string, rt::StopSignal& stop) {
    co_await stop.wait();
    co_return Status{};
}

rt::Task<std::size_t> logout_then_count(MailState& state) {
    IdleWatchDeps deps;
    deps.session = &held_session;
    co_await start_idle_watch(state, oauth_account(), std::nullopt, MailSecrets{}, deps);
    co_await logout_account(state, "acc");
    co_return co_await state.idle_watcher_count();
}

TEST(Logout, StopsTheWatcherAndRemovesEveryEntryEvenWhenOneFails) {
    test::MemoryKeyring keyring;
    for (const char* prefix : {"oauth::", "cert::", "pending-csr::", "cache-key::"}) {
        keyring.store->put(std::string(kService), std::string(prefix) + "acc", "secret");
        keyring.store->put(std::string(kService), std::string(prefix) + "other", "secret");
    }
    // The first deletion (of "oauth::acc") fails; the others still happen.
    keyring.store->fail_when(
        [](const platform::MemoryCredentialBackend::Call& c) {
            return c.op == platform::MemoryCredentialBackend::Op::remove && c.user == "oauth::acc";
        },
        platform::CredentialError{platform::CredentialErrorKind::platform_failure, "refused"});
    MailState state;
    EXPECT_EQ(test::run_task(logout_then_count(state)), 0u);
    keyring.store->clear_failures();
    std::vector<std::string> left;
    for (const auto& [key, value] : keyring.store->items()) left.push_back(key.second);
    EXPECT_EQ(left, (std::vector<std::string>{"cache-key::other", "cert::other", "oauth::acc", "oauth::other",
                                              "pending-csr::other"}));
    // An account without a watcher or secrets: nothing to do, no error.
    MailState empty;
    test::run_task(logout_account(empty, "nobody"));
}

}  // namespace
}  // namespace halvrin::mail
