/*
 * Keeps pending sign-ins by state and finishes one when its callback address arrives. The state
 * selects the entry, whose issuer, client, redirect URI and verifier go into the code exchange,
 * and the resulting set is stored before it is returned.
 */
#include "mail/oauth/complete.hpp"

#include "mail/oauth/redirect.hpp"
#include "mail/oauth/token_store.hpp"

namespace halvrin::mail {

// Registering a state again replaces its earlier entry.
rt::Task<void> OAuthPending::insert(std::string state, PendingOAuth pending) {
    auto guard = co_await mutex_.lock();
    map_.insert_or_assign(std::move(state), std::move(pending));
}

// Lookup and removal happen under one lock, so of two callbacks with the same state only one gets
// the entry.
rt::Task<std::optional<PendingOAuth>> OAuthPending::take(std::string state) {
    auto guard = co_await mutex_.lock();
    auto it = map_.find(state);
    if (it == map_.end()) co_return std::nullopt;
    std::optional<PendingOAuth> out(std::move(it->second));
    map_.erase(it);
    co_return out;
}

rt::Task<std::size_t> OAuthPending::size() {
    auto guard = co_await mutex_.lock();
    co_return map_.size();
}

rt::Task<Result<TokenSet>> mail_oauth_complete(std::string callback_url, OAuthPending& pending,
                                               TokenEndpointSettings settings) {
    const RedirectParams params = parse_redirect_query(query_of(callback_url).value_or(std::string_view()));
    if (!params.state) co_return fail("missing state in callback");
    if (!params.code) co_return fail("missing code in callback");
    auto entry = co_await pending.take(*params.state);
    if (!entry) co_return fail("unknown or expired oauth state");
    auto set = co_await token_request(entry->issuer, entry->client_id,
                                      authorization_code_form(*params.code, entry->redirect_uri, entry->client_id,
                                                              entry->code_verifier),
                                      std::move(settings));
    if (!set) co_return fail(std::move(set).error());
    // A failed store fails the whole sign-in although the exchange worked; the entry is already
    // gone, so the user has to start again.
    if (auto stored = store_token_set(entry->account_id, *set); !stored) co_return fail(std::move(stored).error());
    co_return std::move(*set);
}

}  // namespace halvrin::mail
