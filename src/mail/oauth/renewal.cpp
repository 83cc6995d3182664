/*
 * Refreshes token sets under a lock per account and lets a logout stop the renewals that were
 * waiting for it. A caller takes a Watch, which pins the account's slot and notes its logout
 * count, then reads the stored set and passes both to renew; the work happens in renew_in once the
 * slot's mutex is held. forget raises the count and deletes the stored set under the same mutex.
 * The map of slots has its own lock, mu_, which is not held across a suspension.
 */
#include "mail/oauth/renewal.hpp"

#include "core/log.hpp"
#include "mail/oauth/token_store.hpp"
#include "secrets/services.hpp"

namespace halvrin::mail {
namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::oauth";
constexpr std::string_view kLoggedOut = "no stored OAuth token; please log in";

}  // namespace

bool token_needs_renewal(const TokenSet& set, std::uint64_t now) {
    // With now at 1000, an expiry of 1060 is due and one of 1061 is not. Subtracting the margin
    // from expires_at instead would wrap for an expiry below 60.
    return set.refresh_token.has_value() && set.expires_at <= saturating_add(now, kRenewalMargin);
}

TokenRenewals& TokenRenewals::shared() {
    static TokenRenewals renewals;
    return renewals;
}

std::shared_ptr<TokenRenewals::Slot> TokenRenewals::slot(const std::string& account_id) {
    std::lock_guard lock(mu_);
    auto& s = slots_[account_id];
    if (!s) s = std::make_shared<Slot>();
    return s;
}

void TokenRenewals::release(const std::string& account_id, std::shared_ptr<Slot>& s) {
    std::lock_guard lock(mu_);
    // Copies are made only under mu_: a count of two (the map and `s`)
    // cannot grow behind our back.
    auto it = slots_.find(account_id);
    // With two holders the count is three: the first release leaves the entry and drops its own
    // share, the second finds two and erases it. The reset below stays under mu_ so that the next
    // release sees the lower count.
    if (it != slots_.end() && it->second == s && s.use_count() == 2) slots_.erase(it);
    s.reset();
}

std::size_t TokenRenewals::slot_count() {
    std::lock_guard lock(mu_);
    return slots_.size();
}

TokenRenewals::Watch::Watch(TokenRenewals& owner, std::string account_id)
    : owner_(&owner), account_id_(std::move(account_id)), slot_(owner.slot(account_id_)) {
    logouts_seen_ = slot_->logouts.load();
}

// The moved-from watch is left without a slot, so its destructor releases nothing.
TokenRenewals::Watch::Watch(Watch&& o) noexcept
    : owner_(o.owner_), account_id_(std::move(o.account_id_)), slot_(std::move(o.slot_)), logouts_seen_(o.logouts_seen_) {}

TokenRenewals::Watch::~Watch() {
    if (slot_) owner_->release(account_id_, slot_);
}

TokenRenewals::Watch TokenRenewals::watch(std::string account_id) { return Watch(*this, std::move(account_id)); }

rt::Task<Result<TokenSet>> TokenRenewals::renew(std::string account_id, TokenSet current,
                                                TokenEndpointSettings settings) {
    const Watch w = watch(std::move(account_id));
    co_return co_await renew(w, std::move(current), std::move(settings));
}

rt::Task<Result<TokenSet>> TokenRenewals::renew(const Watch& w, TokenSet current, TokenEndpointSettings settings) {
    co_return co_await renew_in(*w.slot_, w.logouts_seen_, w.account_id_, std::move(current), std::move(settings));
}

rt::Task<Result<TokenSet>> TokenRenewals::renew_in(Slot& s, std::uint64_t logouts_seen, std::string account_id,
                                                   TokenSet current, TokenEndpointSettings settings) {
    auto guard = co_await s.mutex.lock();
    // Checked only once the lock is held, since a logout may have run during the wait for it: 0
    // seen, 1 now, give up.
    if (s.logouts.load() != logouts_seen) co_return fail(std::string(kLoggedOut));

    TokenSet base = std::move(current);
    const std::uint64_t now = settings.now ? settings.now() : unix_now();
    // A store that cannot be read does not stop the renewal, which goes on with the caller's set;
    // so it does when the stored set is stale and has no refresh token.
    if (auto stored = load_token_set(account_id); stored && *stored && (*stored)->access_token != base.access_token) {
        if ((*stored)->expires_at > saturating_add(now, kRenewalMargin)) co_return std::move(**stored);
        if ((*stored)->refresh_token) base = std::move(**stored);
    }
    if (!base.refresh_token) co_return fail(std::string(kLoggedOut));

    auto renewed = co_await token_request(base.issuer, base.client_id,
                                          refresh_token_form(*base.refresh_token, base.client_id), settings);
    if (!renewed) co_return fail(std::move(renewed).error());
    // RFC 6749 section 6: without a new refresh token the old one stays valid.
    if (!renewed->refresh_token) renewed->refresh_token = base.refresh_token;
    if (auto stored = store_token_set(account_id, *renewed); !stored)
        log::warn(kTarget, "erneuerte OAuth-Tokens nicht gespeichert: {}", stored.error());
    co_return std::move(*renewed);
}

rt::Task<Status> TokenRenewals::forget(std::string account_id) {
    auto s = slot(account_id);
    Status deleted;
    {
        // The guard's block ends before release, which may drop the last references to the slot
        // and with them this mutex.
        auto guard = co_await s->mutex.lock();
        s->logouts.fetch_add(1);
        deleted = secrets::mail_keyring_delete(oauth_entry(account_id));
    }
    release(account_id, s);
    co_return deleted;
}

}  // namespace halvrin::mail
