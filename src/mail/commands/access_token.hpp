// The account's OAuth tokens for every connection that signs in (IMAP, SMTP,
// IDLE, the DAV and directory relay, the aliases command): the set the page
// handed over, else the stored one, renewed shortly before it expires and
// stored back. Nothing is cached in memory between calls.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"
#include "mail/oauth/token_request.hpp"

#include <optional>
#include <string>

namespace halvrin::mail {

// None for a client_cert account (nothing is read). Otherwise the secrets'
// `oauth`, else the stored "oauth::{id}" ("no stored OAuth token; please log
// in" when it cannot be read, the reader's text when it is no TokenSet).
// A set that expires within 60 seconds and has a refresh token is renewed
// (TokenRenewals: one renewal per account at a time, the old refresh token
// kept when the answer has none, never stored back after a logout); without
// a refresh token it is handed out as it is. Errors of the renewal pass
// through; the old set is not used in their place.
rt::Task<Result<std::optional<TokenSet>>> load_fresh_token_set(const AccountConfig& account,
                                                               const MailSecrets& secrets);
// The same against a token endpoint set up otherwise (tests).
rt::Task<Result<std::optional<TokenSet>>> load_fresh_token_set(const AccountConfig& account,
                                                               const MailSecrets& secrets,
                                                               const TokenEndpointSettings& settings);

// load_fresh_token_set's access token.
rt::Task<Result<std::optional<std::string>>> account_access_token(const AccountConfig& account,
                                                                  const MailSecrets& secrets);

// Makes load_fresh_token_set the getter of every IMAP connection that signs
// in (imap/connect.hpp). Called once at start-up.
void install_account_access_token();

}  // namespace halvrin::mail
