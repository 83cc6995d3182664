// The state the mail commands share across calls, one per process, created
// empty at start-up and handed to the commands that name it: the new-mail
// watchers by account. The other mail commands keep nothing here: their
// signed-in sessions are kept by the process-wide session pool
// (session_pool.hpp), which the logout empties for the account.
#pragma once

#include "core/runtime.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvrin::mail {

// The stop signal of one new-mail watcher. The map below holds it for the
// commands; the watcher's task holds it too and ends once it is stopped. A
// stop is final, and it wakes every wait on the signal.
using IdleStopSignal = rt::StopSignal;

class MailState {
public:
    MailState() = default;
    MailState(const MailState&) = delete;
    MailState& operator=(const MailState&) = delete;

    // Registers `signal` as the account's watcher. A watcher the account had
    // is taken out of the map and stopped first: an account has at most one.
    rt::Task<void> replace_idle_watcher(std::string account_id, std::shared_ptr<IdleStopSignal> signal);
    // Takes the account's watcher out of the map and stops it. False when the
    // account had none (which is no error).
    rt::Task<bool> stop_idle_watcher(std::string account_id);
    // How many accounts have a watcher.
    rt::Task<std::size_t> idle_watcher_count();

private:
    // The asynchronous mutex over the watcher map: a task waiting for it is
    // suspended, not its thread. It is held only for the map operations,
    // never across network I/O or a wait, so stopping a watcher never waits
    // for its connection.
    rt::AsyncMutex idle_watchers_mutex_;
    // Account id (compared byte for byte) → the watcher's stop signal.
    std::unordered_map<std::string, std::shared_ptr<IdleStopSignal>> idle_watchers_;
};

}  // namespace halvrin::mail
