// The stored token set of an account: the compact JSON text of its TokenSet
// in the credential entry "oauth::{account id}" of the mail service.
#pragma once

#include "core/result.hpp"
#include "mail/model/account.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// "oauth::{account id}".
std::string oauth_entry(std::string_view account_id);

// The stored form: the seven keys in declaration order, none as null,
// aliases as an array. Writing cannot fail.
std::string token_set_text(const TokenSet& set);

// Replaces the account's stored set. Error: the store's text.
Status store_token_set(std::string_view account_id, const TokenSet& set);

// The account's stored set; none when nothing is stored. Errors: the store's
// text (it could not answer) or the reader's text (the stored text is no
// TokenSet).
Result<std::optional<TokenSet>> load_token_set(std::string_view account_id);

}  // namespace halvrin::mail
