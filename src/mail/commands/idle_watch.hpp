// The new-mail watch of an account: one supervisor task per watcher keeps an
// IDLE session on one folder, reports its failures to the pages ("error"
// events of `mail-new`) and reconnects after 5, 10, 20, … seconds, at most
// 300, until the watcher is stopped. The delay never goes back down.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/commands/mail_state.hpp"
#include "mail/idle/change_events.hpp"
#include "mail/model/account.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvrin::mail {

inline constexpr std::chrono::seconds kIdleFirstDelay{5};
inline constexpr std::chrono::seconds kIdleMaxDelay{300};

// The delay after `delay`: doubled, at most kIdleMaxDelay.
rt::Duration next_idle_delay(rt::Duration delay);

// How long a back-off wait may take to notice a stop.
inline constexpr std::chrono::milliseconds kIdleStopPoll{200};

// Waits for the delay or the stop, whichever comes first: true when stopped.
// The stop is looked at every kIdleStopPoll (no wait is cancelled: a
// cancellation racing a signal's wakeup on another thread could be lost).
rt::Task<bool> idle_backoff_wait(rt::StopSignal& stop, rt::Duration delay);

// What a supervisor works with. The defaults are the real ones; tests put in
// a clock that does not wait and sessions that fail at once.
struct IdleWatchDeps {
    // Where `mail-new` goes (the app's own pages).
    EventSink sink;
    // The back-off wait (idle_backoff_wait).
    std::function<rt::Task<bool>(rt::StopSignal&, rt::Duration)> wait = &idle_backoff_wait;
    // One IDLE session to its end (imap_idle_session when unset).
    std::function<rt::Task<Status>(const AccountConfig&, const MailSecrets&, EventSink, std::string, rt::StopSignal&)>
        session;
};

// Runs sessions until the stop signal is raised: after each failure (unless
// stopped meanwhile) one warning "IDLE auf {}: {} - reconnect in {}s", one
// "error" event with the text, then the back-off wait.
rt::Task<void> idle_supervisor(AccountConfig account, MailSecrets secrets, std::string folder,
                               std::shared_ptr<IdleStopSignal> stop, IdleWatchDeps deps);

// mail_idle_start: the folder (absent or empty: "INBOX") gets a new watcher
// for the account, which replaces (and stops) the one it had; the supervisor
// runs detached. mail_idle_stop: the account's watcher, if any, is stopped.
rt::Task<void> start_idle_watch(MailState& state, AccountConfig account, std::optional<std::string> folder,
                                MailSecrets secrets, IdleWatchDeps deps);
rt::Task<void> stop_idle_watch(MailState& state, std::string account_id);

}  // namespace halvrin::mail
