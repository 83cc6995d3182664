/*
 * Hands out the per-account locks through one shared entry per account, found or created by id and
 * kept alive by holds and waiters. The account lock is an async mutex; the file lease is a reader
 * count and a writer mark guarded by a plain mutex, which is held for the test and change alone
 * and not across a wait. A release changes that state and then wakes the waiters, which test again
 * from the start.
 */
#include "mail/cache/locks.hpp"

#include <system_error>

namespace halvrin::mail::cache {

namespace detail {
struct AccountEntry {
    rt::AsyncMutex account;
    std::mutex mu;
    int readers = 0;
    bool writer = false;
    rt::Notifier released;
};
}  // namespace detail

namespace {
rt::Task<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}
}  // namespace

FileLease& FileLease::operator=(FileLease&& o) noexcept {
    if (this != &o) {
        // Gives up the old lease before taking the new one, or its count would stay raised for
        // good; the self test keeps a lease from releasing itself.
        release();
        entry_ = std::move(o.entry_);
        exclusive_ = o.exclusive_;
    }
    return *this;
}

void FileLease::release() {
    // Emptying entry_ first makes a second call, or the destructor's, do nothing.
    auto e = std::move(entry_);
    if (!e) return;
    {
        std::lock_guard lock(e->mu);
        if (exclusive_) {
            e->writer = false;
        } else {
            --e->readers;
        }
    }
    e->released.notify_all();
}

std::shared_ptr<detail::AccountEntry> CacheLocks::entry(const std::string& account_id) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(account_id); it != entries_.end()) {
        if (auto e = it->second.lock()) return e;
    }
    if (entries_.size() >= 64) std::erase_if(entries_, [](const auto& kv) { return kv.second.expired(); });
    auto e = std::make_shared<detail::AccountEntry>();
    entries_[account_id] = e;
    return e;
}

rt::Task<AccountHold> CacheLocks::lock_account(const std::string& account_id) {
    auto e = entry(account_id);
    auto g = co_await e->account.lock();
    co_return AccountHold(std::move(e), std::move(g));
}

rt::Task<FileLease> CacheLocks::share_files(const std::string& account_id) {
    auto e = entry(account_id);
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(e->mu);
            if (!e->writer) {
                ++e->readers;
                co_return FileLease(std::move(e), false);
            }
            // Read under the mutex that guards the test, so a lease released after the test also
            // notifies after this number was taken.
            seen = e->released.generation();
        }
        co_await e->released.wait_past(seen);
        co_await throw_if_cancelled();
    }
}

rt::Task<FileLease> CacheLocks::own_files(const std::string& account_id) {
    auto e = entry(account_id);
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(e->mu);
            if (!e->writer && e->readers == 0) {
                e->writer = true;
                co_return FileLease(std::move(e), true);
            }
            seen = e->released.generation();
        }
        co_await e->released.wait_past(seen);
        co_await throw_if_cancelled();
    }
}

int CacheLocks::open_count(const std::string& account_id) {
    auto e = entry(account_id);
    std::lock_guard lock(e->mu);
    return e->readers + (e->writer ? 1 : 0);
}

}  // namespace halvrin::mail::cache
