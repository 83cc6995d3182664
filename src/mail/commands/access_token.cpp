#include "mail/commands/access_token.hpp"

#include "mail/imap/connect.hpp"
#include "mail/oauth/renewal.hpp"
#include "mail/oauth/token_store.hpp"
#include "secrets/services.hpp"

#include <utility>

namespace halvrin::mail {
namespace {

constexpr std::string_view kNoStoredToken = "no stored OAuth token; please log in";

}  // namespace

rt::Task<Result<std::optional<TokenSet>>> load_fresh_token_set(const AccountConfig& account,
                                                               const MailSecrets& secrets) {
    const TokenEndpointSettings settings;
    co_return co_await load_fresh_token_set(account, secrets, settings);
}

rt::Task<Result<std::optional<TokenSet>>> load_fresh_token_set(const AccountConfig& account,
                                                               const MailSecrets& secrets,
                                                               const TokenEndpointSettings& settings) {
    if (account.auth_method == AuthMethod::client_cert) co_return std::optional<TokenSet>{};
    // Before the set is read: a logout from here on keeps a renewal of it
    // from storing anything.
    const auto logouts = TokenRenewals::shared().watch(account.id);
    TokenSet set;
    if (secrets.oauth) {
        set = *secrets.oauth;
    } else {
        // The credential store answers over D-Bus: not on a worker thread.
        // (Captures by reference only: g++ 12 destroys a coroutine's
        // moved-in lambda captures twice.)
        const std::string entry = oauth_entry(account.id);
        auto text = co_await rt::spawn_blocking([&entry] { return secrets::mail_keyring_get(entry); });
        if (!text) co_return fail(std::string(kNoStoredToken));
        auto parsed = token_set_from_text(*text);
        if (!parsed) co_return fail(std::move(parsed).error());
        set = std::move(*parsed);
    }
    const std::uint64_t now = settings.now ? settings.now() : unix_now();
    if (!token_needs_renewal(set, now)) co_return std::optional<TokenSet>(std::move(set));
    auto renewed = co_await TokenRenewals::shared().renew(logouts, std::move(set), settings);
    if (!renewed) co_return fail(std::move(renewed).error());
    co_return std::optional<TokenSet>(std::move(*renewed));
}

rt::Task<Result<std::optional<std::string>>> account_access_token(const AccountConfig& account,
                                                                  const MailSecrets& secrets) {
    auto set = co_await load_fresh_token_set(account, secrets);
    if (!set) co_return fail(std::move(set).error());
    if (!*set) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move((*set)->access_token));
}

void install_account_access_token() {
    set_access_token_getter([](const AccountConfig& account, const MailSecrets& secrets) {
        return load_fresh_token_set(account, secrets);
    });
}

}  // namespace halvrin::mail
