/*
 * Runs a detached watcher for an account that reopens its IDLE session after a failure, with
 * growing pauses. Starting registers a new stop signal in MailState, then spawns the supervisor
 * with that same signal. Stopping reaches the supervisor through the signal alone, which it checks
 * before and after a session and during the pause.
 */
#include "mail/commands/idle_watch.hpp"

#include "core/log.hpp"
#include "mail/idle/idle_session.hpp"

#include <algorithm>

namespace halvrin::mail {
namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::commands";

}  // namespace

rt::Duration next_idle_delay(rt::Duration delay) {
    // From 5 s the delays run 10, 20, 40, 80, 160 and then 300, since 320 is cut to the maximum.
    return std::min<rt::Duration>(delay * 2, std::chrono::duration_cast<rt::Duration>(kIdleMaxDelay));
}

rt::Task<bool> idle_backoff_wait(rt::StopSignal& stop, rt::Duration delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    for (;;) {
        // Checked before the deadline, so a stop raised just as the delay runs out still counts as
        // stopped.
        if (stop.stopped()) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return false;
        co_await rt::sleep_for(std::min<rt::Duration>(until - now, kIdleStopPoll));
    }
}

rt::Task<void> idle_supervisor(AccountConfig account, MailSecrets secrets, std::string folder,
                               std::shared_ptr<IdleStopSignal> stop, IdleWatchDeps deps) {
    rt::Duration delay = kIdleFirstDelay;
    for (;;) {
        if (stop->stopped()) co_return;
        Status ended;
        if (deps.session) {
            ended = co_await deps.session(account, secrets, deps.sink, folder, *stop);
        } else {
            ended = co_await imap_idle_session(account, secrets, deps.sink, folder, *stop);
        }
        // A session that ends without an error ends the watch too; only a failure leads to a
        // reconnect.
        if (ended || stop->stopped()) co_return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
        log::warn(kTarget, "IDLE auf {}: {} - reconnect in {}s", folder, ended.error(), seconds);
        if (deps.sink) {
            const MailChangeEvent event{account.id, "error", folder, {}, 0, ended.error()};
            (void)deps.sink(kMailNewEvent, serialize_mail_change_event(event));
        }
        if (co_await deps.wait(*stop, delay)) co_return;
        delay = next_idle_delay(delay);
    }
}

rt::Task<void> start_idle_watch(MailState& state, AccountConfig account, std::optional<std::string> folder,
                                MailSecrets secrets, IdleWatchDeps deps) {
    std::string watched = folder && !folder->empty() ? std::move(*folder) : std::string("INBOX");
    auto stop = std::make_shared<IdleStopSignal>();
    // Registered before the task is spawned, so a stop that follows at once already finds the
    // signal.
    co_await state.replace_idle_watcher(account.id, stop);
    rt::Runtime::global().spawn(
        idle_supervisor(std::move(account), std::move(secrets), std::move(watched), std::move(stop), std::move(deps)));
}

rt::Task<void> stop_idle_watch(MailState& state, std::string account_id) {
    (void)co_await state.stop_idle_watcher(std::move(account_id));
}

}  // namespace halvrin::mail
