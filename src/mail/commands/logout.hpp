// Logging an account out, and the sender addresses its identity provider
// grants it.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/commands/mail_state.hpp"
#include "mail/model/account.hpp"

#include <string>
#include <vector>

namespace halvrin::mail {

// Stops the account's watcher, then removes "oauth::", "cert::",
// "pending-csr::" and "cache-key::" of the account, each failure ignored,
// and closes the account's kept sessions.
// The token set goes only after a renewal under way has finished, and a
// renewal waiting for it gives up, so none can store a set after the logout.
rt::Task<void> logout_account(MailState& state, std::string account_id);

// The token set's aliases in their order, without the account's own address
// (trimmed, lower-cased; aliases compared byte for byte). [] for a
// client_cert account. Errors: load_fresh_token_set's.
rt::Task<Result<std::vector<std::string>>> account_aliases(const AccountConfig& account, const MailSecrets& secrets);

}  // namespace halvrin::mail
