// Renewing an account's token set with its refresh token, one renewal per
// account at a time, and the logout that removes the stored set.
//
// Serialising matters because providers rotate refresh tokens: two renewals
// that raced with the same refresh token would leave one of them refused
// ("invalid_grant") and could store the older answer last. A renewal that
// waited for another one takes that one's stored result when it is still
// fresh. A logout takes the same per-account lock, so it either waits for a
// renewal under way and then removes what it stored, or it comes first and
// every renewal that was already waiting gives up: the logout wins.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"
#include "mail/oauth/token_request.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace halvrin::mail {

// A set is renewed when it has a refresh token and expires within 60 seconds.
inline constexpr std::uint64_t kRenewalMargin = 60;
bool token_needs_renewal(const TokenSet& set, std::uint64_t now);

class TokenRenewals {
    struct Slot;

public:
    // The process-wide one (the access-token getter and the logout use it).
    static TokenRenewals& shared();

    // The account's logouts as they stand when a caller is about to read the
    // set it may renew. Taken before that read, it makes a renewal give up
    // when a logout finished in between, even one that finished before the
    // renewal began.
    class Watch {
    public:
        Watch(Watch&& o) noexcept;
        Watch& operator=(Watch&&) = delete;
        ~Watch();

    private:
        friend class TokenRenewals;
        Watch(TokenRenewals& owner, std::string account_id);
        TokenRenewals* owner_;
        std::string account_id_;
        std::shared_ptr<Slot> slot_;
        std::uint64_t logouts_seen_ = 0;
    };
    Watch watch(std::string account_id);

    // Renews `current` at its issuer's token endpoint with its refresh token
    // (form grant_type, refresh_token, client_id; the set's own issuer and
    // client_id) and stores the new set under "oauth::{account_id}". An
    // answer without a refresh token keeps the earlier one. A failure to
    // store is logged (without the tokens) and does not fail the renewal.
    // When the stored set is newer than `current` (another renewal finished
    // meanwhile), that one is taken instead: as it is when still fresh,
    // renewed with its own refresh token otherwise.
    // Errors: "no stored OAuth token; please log in" when the account was
    // logged out since the call began or there is no refresh token; the
    // token request's texts.
    rt::Task<Result<TokenSet>> renew(std::string account_id, TokenSet current, TokenEndpointSettings settings = {});
    // The same, giving up when the account was logged out since `watch` was
    // taken.
    rt::Task<Result<TokenSet>> renew(const Watch& watch, TokenSet current, TokenEndpointSettings settings = {});

    // The logout's part: removes "oauth::{account_id}" after any renewal of
    // the account under way has finished; renewals waiting meanwhile give up.
    // Error: the store's text.
    rt::Task<Status> forget(std::string account_id);

private:
    struct Slot {
        rt::AsyncMutex mutex;
        std::atomic<std::uint64_t> logouts{0};
    };
    std::shared_ptr<Slot> slot(const std::string& account_id);
    rt::Task<Result<TokenSet>> renew_in(Slot& s, std::uint64_t logouts_seen, std::string account_id,
                                        TokenSet current, TokenEndpointSettings settings);
    // Forgets the account's slot when nobody else holds it, so the map does
    // not grow with every account id ever renewed.
    void release(const std::string& account_id, std::shared_ptr<Slot>& s);

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;

public:
    // Accounts with a slot (tests).
    std::size_t slot_count();
};

}  // namespace halvrin::mail
