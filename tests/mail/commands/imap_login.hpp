// One IMAP login through the transport, as the mail commands open sessions:
// "ok" when the session opened and answered NOOP, else the error text.
#pragma once

#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"

#include <string>

namespace halvrin::mail::testing {

inline rt::Task<std::string> imap_login(AccountConfig account, MailSecrets secrets) {
    auto session = co_await imap_connect_account(account, secrets);
    if (!session) co_return session.error();
    auto noop = co_await imap_run_command(*session, "NOOP");
    (void)co_await imap_run_command(*session, "LOGOUT");
    co_return noop && noop->ok ? "ok" : "NOOP failed";
}

}  // namespace halvrin::mail::testing
