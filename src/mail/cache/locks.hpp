// The offline store's per-account locks, one object for the process (the
// wiring keeps it as managed state next to the commands):
//
//  - the account lock, an async mutex around the choice of the cache key and
//    the opening of the cache, every outbox replay, and the cache clear, so
//    two commands never mint two keys or replay the same item twice;
//  - the file lease, shared by every open cache of the account and taken
//    exclusively by the cache clear, so the database is never unlinked under
//    a connection of this program (on Linux the unlink would succeed and the
//    old connection would later delete the new file's WAL).
//
// Order: the account lock first, then the lease. A command that holds an
// open cache never waits for the account lock afterwards (the clear holds
// the account lock while it waits for the leases to go).
#pragma once

#include "core/runtime.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace halvrin::mail::cache {

class CacheLocks;

namespace detail {
struct AccountEntry;
}

// Held while a command works under the account lock.
class AccountHold {
public:
    AccountHold() = default;
    bool owns() const { return guard_.owns(); }

private:
    friend class CacheLocks;
    AccountHold(std::shared_ptr<detail::AccountEntry> e, rt::AsyncMutex::Guard g)
        : entry_(std::move(e)), guard_(std::move(g)) {}
    // Declared first so the guard releases before the entry can go.
    std::shared_ptr<detail::AccountEntry> entry_;
    rt::AsyncMutex::Guard guard_;
};

// A shared or exclusive hold on the account's cache files.
class FileLease {
public:
    FileLease() = default;
    FileLease(FileLease&& o) noexcept : entry_(std::move(o.entry_)), exclusive_(o.exclusive_) {}
    FileLease& operator=(FileLease&& o) noexcept;
    ~FileLease() { release(); }
    bool held() const { return entry_ != nullptr; }
    void release();

private:
    friend class CacheLocks;
    FileLease(std::shared_ptr<detail::AccountEntry> e, bool exclusive) : entry_(std::move(e)), exclusive_(exclusive) {}
    std::shared_ptr<detail::AccountEntry> entry_;
    bool exclusive_ = false;
};

class CacheLocks {
public:
    rt::Task<AccountHold> lock_account(const std::string& account_id);
    rt::Task<FileLease> share_files(const std::string& account_id);
    rt::Task<FileLease> own_files(const std::string& account_id);

    // Leases held on the account's files now (for tests and diagnostics).
    int open_count(const std::string& account_id);

private:
    std::shared_ptr<detail::AccountEntry> entry(const std::string& account_id);

    std::mutex mu_;
    // Entries live as long as someone holds or waits on them; expired ones are
    // dropped as new accounts come, so ids from outside cannot grow the map
    // without bound.
    std::map<std::string, std::weak_ptr<detail::AccountEntry>> entries_;
};

}  // namespace halvrin::mail::cache
