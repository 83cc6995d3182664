// The frame of every account command: open one authenticated session for
// the account, run the command's work on it, send LOGOUT whatever the
// outcome (its own outcome ignored), release the session, answer with the
// work's value or its error text unchanged.
//
//   auto s = co_await open_account_session(account, secrets);
//   if (!s) co_return fail(std::move(s).error());   // no LOGOUT: no session
//   auto r = co_await work(*s);
//   co_await end_account_session(*s);
//   co_return r;
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"

namespace halvrin::mail {

// imap_connect_account's session and texts.
rt::Task<Result<ImapSession>> open_account_session(const AccountConfig& account, const MailSecrets& secrets);

// LOGOUT (any outcome, a broken connection included, is ignored), then the
// connection is closed.
rt::Task<void> end_account_session(ImapSession& s);

// The two commands that are the frame around one step: `true` once a
// session opened (never false: the opening's text otherwise), and the folder
// list as imap_list_folders gives it ("LIST failed: {}").
rt::Task<Result<std::string>> mail_test_connection(const AccountConfig& account, const MailSecrets& secrets);
rt::Task<Result<std::string>> mail_list_folders(const AccountConfig& account, const MailSecrets& secrets);

}  // namespace halvrin::mail
