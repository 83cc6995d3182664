/*
 * Picks the token set for an account, renews it if needed and gives its access token; a set handed
 * over by the caller wins, and the store is then not consulted.
 */
#include "mail/oauth/access_token.hpp"

#include "mail/oauth/renewal.hpp"
#include "mail/oauth/token_store.hpp"

namespace halvrin::mail {

rt::Task<Result<std::optional<std::string>>> account_access_token(AccountConfig account,
                                                                  std::optional<MailSecrets> secrets,
                                                                  TokenEndpointSettings settings) {
    // Checked before any lookup, so an account without tokens succeeds with an empty optional
    // instead of failing at the login check below.
    if (account.auth_method == AuthMethod::client_cert) co_return std::optional<std::string>{};
    std::optional<TokenSet> set;
    if (secrets && secrets->oauth) {
        set = std::move(secrets->oauth);
    } else {
        auto stored = load_token_set(account.id);
        if (!stored) co_return fail(std::move(stored).error());
        set = std::move(*stored);
    }
    if (!set) co_return fail("no stored OAuth token; please log in");
    // The clock is read before settings is moved into the renewal.
    const std::uint64_t now = settings.now ? settings.now() : unix_now();
    if (!token_needs_renewal(*set, now)) co_return std::optional<std::string>(std::move(set->access_token));
    auto renewed = co_await TokenRenewals::shared().renew(account.id, std::move(*set), std::move(settings));
    if (!renewed) co_return fail(std::move(renewed).error());
    co_return std::optional<std::string>(std::move(renewed->access_token));
}

}  // namespace halvrin::mail
