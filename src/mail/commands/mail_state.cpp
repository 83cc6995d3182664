/*
 * Keeps one stop signal per account in a map that is touched only under the asynchronous mutex.
 * Replacing or stopping a watcher raises its signal, and the supervisor holding the same signal
 * then ends by itself.
 */
#include "mail/commands/mail_state.hpp"

#include <utility>

namespace halvrin::mail {

rt::Task<void> MailState::replace_idle_watcher(std::string account_id, std::shared_ptr<IdleStopSignal> signal) {
    auto guard = co_await idle_watchers_mutex_.lock();
    // Passed as an lvalue, so `signal` is still intact for the assignment below when the account
    // already had an entry.
    auto [it, inserted] = idle_watchers_.try_emplace(std::move(account_id), signal);
    if (!inserted) {
        // The replaced watcher winds down on its own; its task holds the signal.
        if (it->second) it->second->stop();
        it->second = std::move(signal);
    }
}

rt::Task<bool> MailState::stop_idle_watcher(std::string account_id) {
    std::shared_ptr<IdleStopSignal> stopped;
    {
        auto guard = co_await idle_watchers_mutex_.lock();
        const auto it = idle_watchers_.find(account_id);
        if (it == idle_watchers_.end()) co_return false;
        stopped = std::move(it->second);
        idle_watchers_.erase(it);
    }
    // Raised after the guard's scope has closed, so the waits it wakes do not meet a held mutex.
    if (stopped) stopped->stop();
    co_return true;
}

rt::Task<std::size_t> MailState::idle_watcher_count() {
    auto guard = co_await idle_watchers_mutex_.lock();
    co_return idle_watchers_.size();
}

}  // namespace halvrin::mail
