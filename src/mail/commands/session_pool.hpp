// Authenticated IMAP sessions kept between commands, so that a click costs
// the command's own round trips and not TCP, TLS and a login each time.
//
// Sessions are grouped by login (server, port and user: what the server's
// per-user connection limit counts) and, within it, told apart by their key:
// everything that decides the sign-in, the credential included (as a hash).
// A session is only ever lent again for the same key, so a renewed token or
// another certificate never rides on a connection signed in with the old one.
//
// Per login at most `per_login` sessions exist at once, lent or idle; a
// caller beyond that waits (at most `wait`, cancellable) for one to come
// back or to be dropped. Idle sessions older than `idle` are closed, and
// never more than `idle_total` are kept over all logins. Nothing runs in the
// background: expiry happens when the pool is used, and closing the program
// simply closes what is kept.
//
// A server checks a token or a certificate when the session signs in, never
// again while it lasts: a kept session would go on reading mail with a token
// the identity provider has since revoked. So a session is lent only while
// the token it signed in with is unexpired and for at most `max_age` after
// its sign-in (certificate logins too); after that it is closed, and the
// command signs in afresh, where the server decides again.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::mail {

struct SessionPoolLimits {
    // Below the per-user connection limit servers commonly have (Dovecot:
    // 10 per user and address), leaving room for the new-mail watcher, the
    // synchronisation and a second device.
    std::size_t per_login = 4;
    std::size_t idle_total = 64;
    rt::Duration idle = std::chrono::seconds(60);
    rt::Duration wait = std::chrono::seconds(120);
    rt::Duration max_age = std::chrono::minutes(10);
};

// The pool's clocks: steady time for ages and idle times, the wall clock
// (Unix seconds) for a token's expiry. Tests set their own.
struct SessionPoolClock {
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<std::uint64_t()> unix_seconds;
};
SessionPoolClock system_session_pool_clock();

class SessionPool {
public:
    // The process-wide pool of the mail commands.
    static SessionPool& shared();

    explicit SessionPool(SessionPoolLimits limits = {});
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;
    ~SessionPool();

    struct Lent;
    // A session on loan: give it back with give_back (or let it go, which
    // closes it and frees its place).
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) noexcept;
        ~Lease();

        ImapSession& session() { return *session_; }
        // Taken from the idle sessions (not opened for this loan).
        bool reused() const { return reused_; }
        // The account was logged out while the session was lent.
        bool revoked() const;

    private:
        friend class SessionPool;
        SessionPool* pool_ = nullptr;
        std::unique_ptr<ImapSession> session_;
        std::shared_ptr<Lent> lent_;
        bool reused_ = false;
    };

    using Opener = std::function<rt::Task<Result<ImapSession>>()>;
    // An idle session of `key` when there is one (unless `fresh`), else one
    // opened with `open` once the login has room. `token_expires_at` (Unix
    // seconds; none for a certificate login) is when the credential `open`
    // signs in with stops being valid. Errors: the opener's, or "no free
    // mail session within {} s".
    rt::Task<Result<Lease>> lend(std::string login, std::string key, std::string account_id, bool fresh,
                                 std::optional<std::uint64_t> token_expires_at, const Opener& open);
    // Keeps the session for the next command when `reusable` and its account
    // was not logged out meanwhile; closes it otherwise.
    void give_back(Lease lease, bool reusable);
    // Closes the idle sessions of `login` (they are likely gone too when one
    // of them turned out dead).
    void drop_idle(const std::string& login);
    // Closes the account's idle sessions; those lent are closed when they
    // come back.
    void drop_account(const std::string& account_id);

    // Figures for tests: sessions opened so far, idle ones, and those of one
    // login (lent and idle).
    std::uint64_t opened() const;
    std::size_t idle_count() const;
    std::size_t login_count(const std::string& login) const;
    void set_limits(SessionPoolLimits limits);
    // Empty members take the system's clocks.
    void set_clock(SessionPoolClock clock);

    // When a session signed in and until when its credential is valid.
    struct SignedIn {
        std::chrono::steady_clock::time_point at;
        std::optional<std::uint64_t> token_expires_at;
    };

private:
    struct Idle {
        std::unique_ptr<ImapSession> session;
        std::string key;
        std::string account_id;
        std::chrono::steady_clock::time_point since;
        SignedIn signed_in;
    };
    struct Login {
        std::size_t lent = 0;
        std::vector<Idle> idle;  // oldest first
        std::vector<std::shared_ptr<Lent>> loans;
    };

    void release(Lease& lease, bool reusable);
    void expire_locked(std::vector<std::unique_ptr<ImapSession>>& closing);
    void forget_if_empty_locked(const std::string& login);
    // Whether a session signed in as `s` may still be lent.
    bool still_valid_locked(const SignedIn& s) const;

    mutable std::mutex mu_;
    SessionPoolLimits limits_;
    SessionPoolClock clock_;
    std::map<std::string, Login> logins_;
    std::size_t idle_total_ = 0;
    std::uint64_t opened_ = 0;
    rt::Notifier freed_;
};

}  // namespace halvrin::mail
