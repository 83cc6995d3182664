// An account's valid access token: the token set the page handed over, or
// else the one stored under "oauth::{account id}", renewed first when it
// expires within kRenewalMargin seconds and has a refresh token. The relays
// send it as their bearer token.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"
#include "mail/oauth/token_request.hpp"

#include <optional>
#include <string>

namespace halvrin::mail {

// None for a client_cert account (never a failure). Otherwise the set of
// `secrets.oauth`, or the stored one ("no stored OAuth token; please log in"
// when nothing is stored, the store's or the reader's text when it cannot be
// read); renewed through TokenRenewals::shared() (which stores the new set)
// when token_needs_renewal says so, the renewal's error text when that fails;
// else its access token as it is, also when it has expired and there is no
// refresh token to renew it with.
rt::Task<Result<std::optional<std::string>>> account_access_token(AccountConfig account,
                                                                  std::optional<MailSecrets> secrets,
                                                                  TokenEndpointSettings settings = {});

}  // namespace halvrin::mail
