/*
 * Lends signed-in IMAP sessions and takes them back, with mu_ guarding the logins, limits, clocks
 * and counters. lend reserves a place under the lock, then either hands out an idle session or
 * opens one with the lock released; release, reached through give_back or a lease's end, frees the
 * place and keeps or closes the session. Sessions to be closed are first collected in a local
 * vector and closed after unlocking, so a slow connection does not hold up other users of the
 * pool. Whatever frees a place then notifies freed_, on which a lend without room waits.
 */
#include "mail/commands/session_pool.hpp"

#include "mail/oauth/token_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace halvrin::mail {
namespace {

using Clock = std::chrono::steady_clock;

void close_all(std::vector<std::unique_ptr<ImapSession>>& sessions) {
    for (auto& s : sessions) {
        if (s) s->close();
    }
    sessions.clear();
}

}  // namespace

// The pool's record of one loan, shared by the lease and the login's loans list. That lets
// drop_account mark a session it cannot reach, and the flag is atomic because Lease::revoked reads
// it without the mutex.
struct SessionPool::Lent {
    std::string login;
    std::string key;
    std::string account_id;
    SignedIn signed_in;
    std::atomic<bool> revoked{false};
};

SessionPoolClock system_session_pool_clock() {
    return {[] { return Clock::now(); }, [] { return unix_now(); }};
}

SessionPool& SessionPool::shared() {
    static SessionPool pool;
    return pool;
}

SessionPool::SessionPool(SessionPoolLimits limits) : limits_(limits), clock_(system_session_pool_clock()) {}

// Closes the idle sessions only. A lease keeps a raw pointer to the pool and calls release when it
// ends, so every lease must be gone before the pool is.
SessionPool::~SessionPool() {
    for (auto& [login, l] : logins_) {
        for (auto& i : l.idle) i.session->close();
    }
}

// Clearing the source's pool_ makes its destructor do nothing, so the place is given up once and
// not twice.
SessionPool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      session_(std::move(o.session_)),
      lent_(std::move(o.lent_)),
      reused_(o.reused_) {}

SessionPool::Lease& SessionPool::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // The loan being overwritten ends here; its session is closed, not kept.
        if (pool_) pool_->release(*this, false);
        pool_ = std::exchange(o.pool_, nullptr);
        session_ = std::move(o.session_);
        lent_ = std::move(o.lent_);
        reused_ = o.reused_;
    }
    return *this;
}

SessionPool::Lease::~Lease() {
    if (pool_) pool_->release(*this, false);
}

bool SessionPool::Lease::revoked() const { return lent_ && lent_->revoked.load(); }

rt::Task<Result<SessionPool::Lease>> SessionPool::lend(std::string login, std::string key, std::string account_id,
                                                       bool fresh, std::optional<std::uint64_t> token_expires_at,
                                                       const Opener& open) {
    rt::Duration wait_limit{};
    {
        std::lock_guard lock(mu_);
        wait_limit = limits_.wait;
    }
    // Set once for the whole call, so being woken repeatedly without getting a place does not
    // extend the wait.
    const auto deadline = Clock::now() + wait_limit;
    Lease lease;
    for (;;) {
        std::vector<std::unique_ptr<ImapSession>> closing;
        std::uint64_t seen = 0;
        bool take_new = false;
        {
            std::lock_guard lock(mu_);
            // Read under the lock, before looking for room. A place freed between unlocking and
            // waiting then moves the generation past this value, and the wake-up is not lost.
            seen = freed_.generation();
            // Sessions past their credential's time go here, before one of
            // the key could be taken.
            expire_locked(closing);
            // Must follow expire_locked, which may erase this login's entry and would leave an
            // earlier reference dangling.
            Login& l = logins_[login];
            // The most recently used session of the key: the one least likely
            // to have been ended by the server meanwhile.
            auto same = l.idle.end();
            if (!fresh) {
                for (auto it = l.idle.begin(); it != l.idle.end(); ++it) {
                    // No break here: the list runs from oldest to newest, so the last match is the
                    // one wanted.
                    if (it->key == key) same = it;
                }
            }
            // For a new session the age counts from before it is opened, which errs on the short
            // side. A reused one takes its original record below, so lending it again does not
            // prolong its life.
            SignedIn signed_in{clock_.steady(), token_expires_at};
            if (same != l.idle.end()) {
                lease.session_ = std::move(same->session);
                lease.reused_ = true;
                signed_in = same->signed_in;
                l.idle.erase(same);
                idle_total_ -= 1;
            } else if (l.lent + l.idle.size() < limits_.per_login) {
                take_new = true;
            } else if (!l.idle.empty()) {
                // Room only by closing an idle session of another key (an old
                // token) or, when fresh, one of this key.
                closing.push_back(std::move(l.idle.front().session));
                // With a limit of 4, three lent and one idle of another key, the idle one goes and
                // the new loan brings the login back to 4.
                l.idle.erase(l.idle.begin());
                idle_total_ -= 1;
                take_new = true;
            }
            if (lease.session_ || take_new) {
                // The place is counted before the lock is released, so calls running while open is
                // under way cannot exceed the limit.
                l.lent += 1;
                auto lent = std::make_shared<Lent>();
                lent->login = login;
                lent->key = key;
                lent->account_id = account_id;
                lent->signed_in = signed_in;
                l.loans.push_back(lent);
                lease.lent_ = std::move(lent);
                // From here on the lease's end runs release, which undoes the count even if no
                // session was ever opened.
                lease.pool_ = this;
            }
        }
        close_all(closing);
        if (lease.session_) co_return lease;
        if (take_new) break;
        const auto left = deadline - Clock::now();
        if (left <= rt::Duration::zero() || !co_await rt::with_timeout(freed_.wait_past(seen), left)) {
            co_return fail(fmt::format("no free mail session within {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count()));
        }
    }
    auto opened = co_await open();
    if (!opened) co_return fail(std::move(opened).error());  // the lease's end frees the place
    lease.session_ = std::make_unique<ImapSession>(std::move(*opened));
    {
        std::lock_guard lock(mu_);
        opened_ += 1;
    }
    co_return lease;
}

// Takes the lease by value; release clears its pool_, so the destructor that follows has no
// effect.
void SessionPool::give_back(Lease lease, bool reusable) { release(lease, reusable); }

void SessionPool::release(Lease& lease, bool reusable) {
    if (!lease.pool_) return;
    lease.pool_ = nullptr;
    std::vector<std::unique_ptr<ImapSession>> closing;
    {
        std::lock_guard lock(mu_);
        const auto now = clock_.steady();
        const auto lent = std::move(lease.lent_);
        // An entry with a loan is not erased elsewhere, since each erase requires lent to be 0.
        auto found = logins_.find(lent->login);
        if (found != logins_.end()) {
            Login& l = found->second;
            l.lent -= 1;
            std::erase(l.loans, lent);
            // A lease whose opening failed has no session and merely frees its place.
            if (reusable && !lent->revoked.load() && lease.session_ && still_valid_locked(lent->signed_in)) {
                // With 64 kept and a limit of 64, the oldest is closed and this one added, so the
                // total stays 64. Each list's front is its oldest, so comparing the fronts is
                // enough.
                if (idle_total_ >= limits_.idle_total) {
                    // The oldest idle session of all logins makes room.
                    Login* oldest = nullptr;
                    for (auto& [name, other] : logins_) {
                        if (!other.idle.empty() && (!oldest || other.idle.front().since < oldest->idle.front().since)) {
                            oldest = &other;
                        }
                    }
                    if (oldest) {
                        closing.push_back(std::move(oldest->idle.front().session));
                        oldest->idle.erase(oldest->idle.begin());
                        idle_total_ -= 1;
                    }
                }
                l.idle.push_back(Idle{std::move(lease.session_), lent->key, lent->account_id, now, lent->signed_in});
                idle_total_ += 1;
            }
            // May erase the entry behind l, so l must not be used after this.
            forget_if_empty_locked(lent->login);
        }
        // Still set only if the session was not moved into the idle list above.
        if (lease.session_) closing.push_back(std::move(lease.session_));
        expire_locked(closing);
    }
    close_all(closing);
    // Comes after the closing, so a waiter woken here does not open its connection ahead of that.
    freed_.notify_all();
}

// Both limits are exclusive: with a max_age of 10 minutes a session is refused at exactly 10, and
// a token expiring at 1000 is good at 999 but not at 1000. Without an expiry only the age counts.
// The caller holds mu_.
bool SessionPool::still_valid_locked(const SignedIn& s) const {
    if (clock_.steady() - s.at >= limits_.max_age) return false;
    return !s.token_expires_at || clock_.unix_seconds() < *s.token_expires_at;
}

// Moves expired sessions into closing and leaves closing them to the caller, who holds mu_ now and
// must release it first.
void SessionPool::expire_locked(std::vector<std::unique_ptr<ImapSession>>& closing) {
    const auto now = clock_.steady();
    for (auto it = logins_.begin(); it != logins_.end();) {
        auto& idle = it->second.idle;
        const auto before = idle.size();
        for (auto& i : idle) {
            if (now - i.since >= limits_.idle || !still_valid_locked(i.signed_in)) {
                closing.push_back(std::move(i.session));
            }
        }
        // The sessions moved out above left null pointers behind, and these mark the entries to
        // remove.
        std::erase_if(idle, [](const Idle& i) { return !i.session; });
        idle_total_ -= before - idle.size();
        if (it->second.lent == 0 && idle.empty()) {
            it = logins_.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionPool::forget_if_empty_locked(const std::string& login) {
    auto it = logins_.find(login);
    if (it != logins_.end() && it->second.lent == 0 && it->second.idle.empty()) logins_.erase(it);
}

void SessionPool::drop_idle(const std::string& login) {
    std::vector<std::unique_ptr<ImapSession>> closing;
    {
        std::lock_guard lock(mu_);
        auto it = logins_.find(login);
        if (it == logins_.end()) return;
        for (auto& i : it->second.idle) closing.push_back(std::move(i.session));
        idle_total_ -= it->second.idle.size();
        it->second.idle.clear();
        forget_if_empty_locked(login);
    }
    close_all(closing);
    freed_.notify_all();
}

// Goes through all logins, because they are keyed by login and not by account. Loans are only
// marked; release checks the mark under the same mutex, so a session is either marked before it
// returns or already idle and closed here.
void SessionPool::drop_account(const std::string& account_id) {
    std::vector<std::unique_ptr<ImapSession>> closing;
    {
        std::lock_guard lock(mu_);
        for (auto it = logins_.begin(); it != logins_.end();) {
            Login& l = it->second;
            for (auto& loan : l.loans) {
                if (loan->account_id == account_id) loan->revoked.store(true);
            }
            for (auto& i : l.idle) {
                if (i.account_id == account_id) closing.push_back(std::move(i.session));
            }
            const auto before = l.idle.size();
            std::erase_if(l.idle, [](const Idle& i) { return !i.session; });
            idle_total_ -= before - l.idle.size();
            if (l.lent == 0 && l.idle.empty()) {
                it = logins_.erase(it);
            } else {
                ++it;
            }
        }
    }
    close_all(closing);
    freed_.notify_all();
}

std::uint64_t SessionPool::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

std::size_t SessionPool::idle_count() const {
    std::lock_guard lock(mu_);
    return idle_total_;
}

std::size_t SessionPool::login_count(const std::string& login) const {
    std::lock_guard lock(mu_);
    auto it = logins_.find(login);
    // Places whose session is still being opened count as lent.
    return it == logins_.end() ? 0 : it->second.lent + it->second.idle.size();
}

// Closes nothing and wakes no one: the new values apply at the next check, and a lend already
// waiting keeps its deadline.
void SessionPool::set_limits(SessionPoolLimits limits) {
    std::lock_guard lock(mu_);
    limits_ = limits;
}

void SessionPool::set_clock(SessionPoolClock clock) {
    const auto system = system_session_pool_clock();
    // Filling the gaps keeps both functions callable, as the pool calls them without checking.
    if (!clock.steady) clock.steady = system.steady;
    if (!clock.unix_seconds) clock.unix_seconds = system.unix_seconds;
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

}  // namespace halvrin::mail
