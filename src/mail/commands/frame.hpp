// The frame of every account command: an authenticated session for the
// account (from the session pool when one of the same sign-in is idle), the
// command's work on it, the session given back, the work's value or its
// error text unchanged.
//
//   co_return co_await with_account_session<std::string>(account, secrets,
//       [&](ImapSession& s) { return work(s); });
//
// or, spelled out (without the one retry below):
//
//   auto s = co_await open_account_session(account, secrets);
//   if (!s) co_return fail(std::move(s).error());
//   auto r = co_await work(*s);
//   co_await end_account_session(*s);
//   co_return r;
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/commands/session_pool.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"

#include <cstdint>
#include <optional>
#include <functional>
#include <string>

namespace halvrin::mail {

// What a session is lent for. The synchronisation turns QRESYNC on, which
// changes what the server reports on a selected mailbox for the rest of the
// connection (VANISHED instead of EXPUNGE, MODSEQ in every FETCH): its
// sessions are kept apart from the commands', so neither meets the other's
// mode.
enum class SessionUse { commands, sync };

// A session lent to one command. It converts to the session, so the
// command's steps take it as they are.
class AccountSession {
public:
    AccountSession(SessionPool::Lease lease, SessionUse use);

    ImapSession& session() { return lease_.session(); }
    SessionUse use() const { return use_; }
    operator ImapSession&() { return session(); }
    ImapSession* operator->() { return &session(); }

    // The session came from the pool and its connection turned out gone
    // before the server answered anything since: nothing the command sent
    // was taken, so it can run again on a new session.
    bool died_unanswered();

private:
    friend rt::Task<void> end_account_session(AccountSession& s);
    SessionPool::Lease lease_;
    SessionUse use_;
    std::uint32_t tags_at_lend_ = 0;
    std::uint64_t answers_at_lend_ = 0;
};

// What the pool groups sessions by (server, port, user) and the key of one
// sign-in: the account and every setting that decides the login, the token
// or certificate as a hash (never in clear).
std::string account_login_name(const AccountConfig& account);
std::string account_session_key(const AccountConfig& account, const SignInMaterial& material,
                                SessionUse use = SessionUse::commands);

// An idle session of the same sign-in and use, else a new one:
// imap_connect_account's texts, or the pool's "no free mail session within
// {} s". `fresh` skips the idle sessions (and closes those of the login).
rt::Task<Result<AccountSession>> open_account_session(const AccountConfig& account, const MailSecrets& secrets,
                                                      bool fresh = false, SessionUse use = SessionUse::commands);

// Reads the answer to the UNSELECT the session's last borrower sent on
// giving it back. False when the session is not to be used: its connection
// went while it was idle, or the server refused UNSELECT (then LOGOUT).
rt::Task<bool> settle_pending_unselect(ImapSession& s);

// Gives the session back. It is kept for the next command only when it
// stands cleanly between two commands (every command answered, no BYE,
// nothing unread, the connection up) and no mailbox is selected: a selected
// one is left with UNSELECT (never CLOSE, which would expunge), its answer
// read by the next borrower (a server that does not know UNSELECT gets its
// session ended then, and the borrower a new one), so the next command starts
// from the authenticated state, selects what it needs and hears nothing of
// the mailbox another command had selected. A commands' session with QRESYNC
// turned on is not kept.
// Otherwise LOGOUT (when the connection still works) and the session is
// closed. Never fails.
rt::Task<void> end_account_session(AccountSession& s);

template <class T>
using SessionWork = std::function<rt::Task<Result<T>>(ImapSession&)>;

namespace detail {

// Runs the task where the session's connection lives (its reads and writes
// then complete on their own thread instead of crossing to the caller's for
// every one), or right here when that is the caller's own place.
template <class T>
rt::Task<T> at_home(ImapSession& s, rt::Task<T> task) {
    const auto here = co_await asio::this_coro::executor;
    const auto home = s.socket().get_executor();
    if (home == here) co_return co_await std::move(task);
    std::optional<T> out;
    co_await asio::co_spawn(home, rt::detail::store(std::move(task), out), asio::use_awaitable);
    co_return std::move(*out);
}

template <class T>
rt::Task<Result<T>> work_then_end(AccountSession& s, const SessionWork<T>& work, bool& died_unanswered) {
    auto r = co_await work(s);
    died_unanswered = !r && s.died_unanswered();
    co_await end_account_session(s);
    co_return r;
}

}  // namespace detail

// The work on a session open_account_session lent, then end_account_session.
// When the work fails on a session from the pool that died before any
// answer, it runs once more on a fresh session.
template <class T>
rt::Task<Result<T>> work_on_account_session(AccountSession s, const AccountConfig& account,
                                            const MailSecrets& secrets, const SessionWork<T>& work) {
    bool dead = false;
    auto r = co_await detail::at_home(s.session(), detail::work_then_end(s, work, dead));
    if (!dead) co_return r;
    auto again = co_await open_account_session(account, secrets, true, s.use());
    if (!again) co_return fail(std::move(again).error());
    co_return co_await detail::at_home(again->session(), detail::work_then_end(*again, work, dead));
}

// open_account_session, then work_on_account_session.
template <class T>
rt::Task<Result<T>> with_account_session(const AccountConfig& account, const MailSecrets& secrets,
                                         const SessionWork<T>& work, SessionUse use = SessionUse::commands) {
    auto s = co_await open_account_session(account, secrets, false, use);
    if (!s) co_return fail(std::move(s).error());
    co_return co_await work_on_account_session(std::move(*s), account, secrets, work);
}

// The two commands that are the frame around one step: `true` once a
// session opened (never false: the opening's text otherwise), and the folder
// list as imap_list_folders gives it ("LIST failed: {}").
rt::Task<Result<std::string>> mail_test_connection(const AccountConfig& account, const MailSecrets& secrets);
rt::Task<Result<std::string>> mail_list_folders(const AccountConfig& account, const MailSecrets& secrets);

}  // namespace halvrin::mail
