/*
 * Carries out one change for an account, online if possible and otherwise through the outbox.
 * mail_apply lets the waiting changes go first, then tries the new one, and falls back to
 * queue_change when the server is out of reach. Its locals try_online, queue and answer carry the
 * decision from step to step, and the connection is logged out on a common path at the end.
 * mail_outbox_flush takes the same lock and cache but only replays what is queued. Database work
 * runs on the blocking pool.
 */
#include "mail/outbox/apply.hpp"

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "mail/compose/mime_builder.hpp"
#include "mail/outbox/cache_effects.hpp"
#include "mail/smtp/delivery.hpp"

namespace halvrin::mail::outbox {

namespace {

constexpr std::string_view kOutboxTarget = "halvrin_desktop_lib::mail::outbox";

// Queues the change, then mirrors it into the cache: a change is never
// shown in the cache without waiting in the queue. `unconfirmed`: a send
// whose final "." went out unanswered, queued as possibly delivered.
Result<ApplyResult> queue_change(MailCache& cache, const OutboxOp& op, const std::optional<std::string>& unconfirmed) {
    // Read before the enqueue because the value is stored in the row together with the change.
    auto uidvalidity = queued_uidvalidity(cache, op);
    if (!uidvalidity) return fail(std::move(uidvalidity).error());
    auto id = outbox_enqueue(cache, QueuedOp{op, *uidvalidity}, unconfirmed);
    if (!id) return fail(std::move(id).error());
    // The change is already queued at this point, so a failed mirror is only logged. Returning an
    // error would tell the caller that nothing was accepted, although the row is waiting to be
    // sent.
    if (auto mirrored = outbox_mirror_to_cache(cache, op); !mirrored) {
        log::warn(kOutboxTarget, "Offline-Aenderung nicht im Cache gespiegelt: {}", mirrored.error());
    }
    ApplyResult r;
    r.queued = true;
    r.affected = outbox_op_affected(op);
    if (const auto* send = std::get_if<SendOp>(&op)) r.message_id = send->message.message_id;
    return r;
}

}  // namespace

void serialize_apply_result(const ApplyResult& r, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("queued", r.queued)
        .field("affected", r.affected)
        .field("newUids", r.new_uids)
        .field("messageId", r.message_id)
        .field("sentUid", r.sent_uid)
        .field("sentFolder", r.sent_folder);
    serialize_outbox_counts(r.outbox, o.key("outbox"));
    o.close();
}

void normalise_send_message_id(const AccountConfig& account, OutboxOp& op) {
    if (auto* send = std::get_if<SendOp>(&op)) send->message.message_id = outgoing_message_id(account, send->message);
}

rt::Task<Result<ApplyResult>> mail_apply(const ReplayDeps& deps, AccountConfig account, OutboxOp op,
                                         MailSecrets secrets) {
    // Held in the coroutine's frame until it ends, which covers the replay, the attempt, the
    // queueing and the last count.
    auto held = co_await deps.outbox.cache.locks->lock_account(account.id);
    auto opened = co_await cache::open_mail_cache(deps.outbox.cache, held, account.id, secrets);
    if (!opened) co_return fail(std::move(opened).error());
    MailCache& cache = *opened;
    // The baseline for the comparison at the end, which decides whether an event is due.
    auto before = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
    if (!before) co_return fail(std::move(before).error());
    normalise_send_message_id(account, op);

    OutboxConnection c{account, secrets, deps.server, std::nullopt};
    // A placeholder: each path below replaces it with a result or a real error before it is
    // returned.
    Result<ApplyResult> answer = fail(std::string());
    OutboxCounts last = *before;
    bool try_online = true;
    bool queue = false;
    std::optional<std::string> unconfirmed;

    auto counts = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
    if (!counts) {
        answer = fail(std::move(counts).error());
        try_online = false;
    } else if (counts->pending > 0) {
        // The changes still waiting go first.
        auto run = co_await outbox_process_items(cache, c);
        // A replay that failed or stopped at the sign-in ends the matter: the new change is
        // neither tried nor queued, and the caller gets the error.
        if (!run) {
            answer = fail(std::move(run).error());
            try_online = false;
        } else if (run->stopped == "auth") {
            answer = fail(run->stop_message.value_or("please log in"));
            try_online = false;
        } else if (run->pending > 0) {
            // Items are still waiting, so this change must line up behind them. With two left over
            // it becomes the third; sending it now would overtake them.
            try_online = false;
            queue = true;
        }
        if (run) last = OutboxCounts{run->pending, run->failed_total};
    }

    if (try_online) {
        auto applied = co_await outbox_apply_op(c, op);
        if (applied) {
            ApplyResult r;
            r.affected = applied->affected;
            r.new_uids = std::move(applied->new_uids);
            r.message_id = std::move(applied->message_id);
            r.sent_uid = applied->sent_uid;
            r.sent_folder = std::move(applied->sent_folder);
            // The change has reached the server by now, so a failed count can't turn the answer
            // into an error; `last` keeps the earlier numbers.
            auto now = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
            if (now) last = *now;
            r.outbox = last;
            answer = std::move(r);
        } else if (step_class(applied.error()) == FailureClass::offline) {
            // A send the server may have taken is queued so that the next
            // run looks for it before anything is sent again.
            if (std::holds_alternative<SendOp>(op) && smtp_delivery_unconfirmed(applied.error().text)) {
                // The error text travels with the queued row and marks the send as possibly
                // delivered. Other offline failures queue the change without it.
                unconfirmed = applied.error().text;
            }
            queue = true;
        } else {
            answer = fail(std::move(applied).error().text);
        }
    }

    if (queue) {
        // Reached in two ways: from a replay that left items waiting, or from an attempt that
        // failed offline.
        auto queued = co_await rt::spawn_blocking([&] { return queue_change(cache, op, unconfirmed); });
        if (!queued) {
            answer = fail(std::move(queued).error());
        } else {
            auto now = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
            if (now) last = *now;
            queued->outbox = last;
            answer = std::move(*queued);
        }
    }

    // Nothing between the creation of `c` and this line returns early, so the logout runs whatever
    // the outcome. A new early return above would skip it.
    co_await outbox_session_logout(c);
    auto after = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
    if (after) {
        // A replay may have changed the counts even when the new change failed, so the event
        // depends on the counts as well as on the answer.
        const bool changed = *after != *before;
        const bool queued = answer && answer->queued;
        if (changed || queued) co_await rt::spawn_blocking([&] { outbox_emit_counts(deps.outbox, account.id, cache, 0); });
    } else if (!answer) {
        co_return fail(std::move(after).error());
    }
    co_return answer;
}

rt::Task<Result<FlushResult>> mail_outbox_flush(const ReplayDeps& deps, AccountConfig account, MailSecrets secrets) {
    auto held = co_await deps.outbox.cache.locks->lock_account(account.id);
    auto opened = co_await cache::open_mail_cache(deps.outbox.cache, held, account.id, secrets);
    if (!opened) co_return fail(std::move(opened).error());
    MailCache& cache = *opened;
    auto run = co_await outbox_flush(deps, account, secrets, cache);
    if (!run) co_return fail(std::move(run).error());
    // The flush may succeed without a result of its own; the answer is then made of the current
    // counts, with the other fields at their defaults.
    if (*run) co_return std::move(**run);
    auto counts = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
    if (!counts) co_return fail(std::move(counts).error());
    FlushResult r;
    r.pending = counts->pending;
    r.failed_total = counts->failed;
    co_return r;
}

}  // namespace halvrin::mail::outbox
