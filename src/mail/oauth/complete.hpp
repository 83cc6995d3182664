// mail_oauth_complete: finishes a sign-in whose redirect reached the pages as
// an address (the "oauth-callback" deep link) instead of the loopback
// listener. It succeeds only for a state registered in the pending map.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"
#include "mail/oauth/token_request.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace halvrin::mail {

// One pending sign-in.
struct PendingOAuth {
    std::string account_id;     // whose credential entry receives the tokens
    std::string issuer;         // passed to token_request unchanged
    std::string client_id;
    std::string redirect_uri;   // exactly as the authorization request carried it
    std::string code_verifier;  // the PKCE verifier of that request
};

// `oauth_pending` of MailState: pending sign-ins by their state value
// (compared byte for byte), behind an asynchronous mutex held only for one
// insertion or removal, never across a request.
class OAuthPending {
public:
    rt::Task<void> insert(std::string state, PendingOAuth pending);
    // Removes and gives the entry of `state`.
    rt::Task<std::optional<PendingOAuth>> take(std::string state);
    rt::Task<std::size_t> size();

private:
    rt::AsyncMutex mutex_;
    std::unordered_map<std::string, PendingOAuth> map_;
};

// The query of the callback address (between its first "?" and the next one),
// its state and code; the entry under the state taken out of `pending`
// (whatever the exchange's outcome); the code exchanged at the entry's issuer
// with its redirect URI and verifier; the new set stored under
// "oauth::{entry's account id}". Resolves with the new set.
// Errors: "missing state in callback", "missing code in callback", "unknown
// or expired oauth state", the token request's texts, the store's text.
rt::Task<Result<TokenSet>> mail_oauth_complete(std::string callback_url, OAuthPending& pending,
                                               TokenEndpointSettings settings = {});

}  // namespace halvrin::mail
