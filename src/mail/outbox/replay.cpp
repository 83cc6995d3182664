/*
 * Works through the rows outbox_list returns, turning each queued change into a server call and
 * writing the outcome back to the row before the next one starts. outbox_flush builds the
 * OutboxConnection, runs outbox_process_items on it, then logs out and emits the counts. Flag
 * changes, moves, copies and deletions share the IMAP session held in that connection, as do the
 * UIDVALIDITY and Sent folder checks; sends go through their own routine. Errors travel as
 * StepFailure, and step_class decides from one whether the item is given up or the run stops.
 * Database calls run through rt::spawn_blocking and are awaited one at a time, so their lambdas
 * can capture locals by reference.
 */
#include "mail/outbox/replay.hpp"

#include "mail/commands/change.hpp"
#include "mail/commands/special_folder.hpp"

#include "core/json/json.hpp"
#include "mail/imap/changes.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/select.hpp"
#include "mail/outbox/cache_effects.hpp"
#include "mail/smtp/delivery.hpp"

#include <algorithm>

namespace halvrin::mail::outbox {

namespace {

// Texts of the send routine's steps after its sign-in.
constexpr std::string_view kAfterSignInPrefixes[] = {"invalid recipient address: ", "invalid address in ",
                                                      "attachment ", "mime build: ", "no recipients"};

// Leaves the optional empty, which is what makes outbox_session_open connect again for the next
// step. Calling it without a session does nothing. A pointer handed out by outbox_session_open
// dangles afterwards.
void drop_session(OutboxConnection& c) {
    if (c.session) c.session->close();
    c.session.reset();
}

// A failure of a command on the open session: after the sign-in.
StepFailure on_session(OutboxConnection& c, std::string text) {
    // The flag is true because a session exists only after a successful sign-in. step_class then
    // turns an auth-classed refusal of a single command, say a folder the user may not write to,
    // into a permanent failure of that item.
    StepFailure f{std::move(text), true};
    // Other failures keep the session: the server answered, so the next item can still use it.
    if (classify_failure(f.text) == FailureClass::offline) drop_session(c);
    return f;
}

// Does not touch c.session: a queue made up of new sends opens no IMAP session here. Both branches
// below overwrite the placeholder error in `sent`.
rt::Task<Result<OpOutcome, StepFailure>> apply_send(OutboxConnection& c, const SendOp& op,
                                                    BeforeFinalDot before_final_dot) {
    Result<SendResult> sent = fail(std::string());
    if (c.server.send) {
        sent = co_await c.server.send(c.account, c.secrets, op, std::move(before_final_dot));
    } else {
        sent = co_await send_outgoing_message(c.account, c.secrets, op.message, op.reply_to_ref, op.draft_uid,
                                              op.draft_folder, op.skip_sent, std::move(before_final_dot));
    }
    if (!sent) {
        std::string text = std::move(sent).error();
        // Judged before the text is moved into the StepFailure. The send routine reports a plain
        // string, so its wording is all there is to tell a refused sign-in from a later refusal.
        const bool after = send_failed_after_sign_in(text);
        co_return fail(StepFailure{std::move(text), after});
    }
    OpOutcome out;
    out.affected = 1;
    out.message_id = sent->message_id;
    out.sent_uid = sent->sent_uid;
    out.sent_folder = sent->sent_folder;
    co_return out;
}

// Returns the UIDs the routine reports for the messages' new place; a flag change moves nothing
// and gives an empty list. The op must not be a SendOp: the final std::get would throw
// std::bad_variant_access. outbox_apply_op takes sends out beforehand.
rt::Task<Result<std::vector<std::uint32_t>>> apply_on_session(ImapSession& s, const OutboxOp& op) {
    if (auto* f = std::get_if<FlagsOp>(&op)) {
        if (auto r = co_await imap_store_flags(s, f->folder, f->uids, f->flags, f->add); !r) co_return fail(r.error());
        co_return std::vector<std::uint32_t>{};
    }
    if (auto* m = std::get_if<MoveOp>(&op)) co_return co_await imap_move(s, m->src, m->uids, m->dst);
    if (auto* cp = std::get_if<CopyOp>(&op)) co_return co_await imap_copy(s, cp->src, cp->uids, cp->dst);
    // The delete command's own routine: to the trash, or \Deleted and
    // UID EXPUNGE of exactly these UIDs.
    const auto& d = std::get<DeleteOp>(op);
    co_return co_await delete_or_trash_messages(s, d.folder, d.uids, d.permanent);
}

}  // namespace

// Works on prefixes alone, so rewording a failure text in the send path can change the answer
// here. "smtp AUTH XOAUTH2 ..." gives false, "smtp RCPT TO ..." gives true, "no recipients" gives
// true, and "OAuth2 auth requires an access token" gives false because no prefix matches. The
// answer matters just for texts that classify_failure puts in the auth class.
bool send_failed_after_sign_in(std::string_view text) {
    if (text.starts_with("smtp ")) return !text.starts_with("smtp AUTH ");
    return std::any_of(std::begin(kAfterSignInPrefixes), std::end(kAfterSignInPrefixes),
                       [&](std::string_view p) { return text.starts_with(p); });
}

FailureClass step_class(const StepFailure& f) {
    const FailureClass cls = classify_failure(f.text);
    // Example: a text classed auth with signed_in true becomes permanent and the queue moves on;
    // the same text with signed_in false stays auth and stops the run, since later items would
    // meet the same refused sign-in.
    if (cls == FailureClass::auth && f.signed_in) return FailureClass::permanent;
    return cls;
}

void serialize_flush_result(const FlushResult& r, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("done", r.done)
        .field("failed", r.failed)
        .field("pending", r.pending)
        .field("failedTotal", r.failed_total)
        .field("stopped", r.stopped)
        .close();
}

// Any class other than auth is reported as "offline", so a caller has to deal with permanent
// failures before calling this.
void outbox_stop_reason(FlushResult& r, FailureClass cls, const std::string& text) {
    r.stopped = cls == FailureClass::auth ? "auth" : "offline";
    r.stop_message = text;
}

rt::Task<Result<ImapSession>> open_server_session(const MailServer& server, const AccountConfig& account,
                                                  const MailSecrets& secrets) {
    // An opener supplied by the program replaces the built-in connect entirely; its error is
    // passed on and not retried with the other.
    if (server.open_session) co_return co_await server.open_session(account, secrets);
    co_return co_await imap_connect_account(account, secrets);
}

// Connects on the first call and hands out the same session afterwards. The pointer refers into
// c.session and stays valid until drop_session or outbox_session_logout empties it, so fetch it
// anew for each step.
rt::Task<Result<ImapSession*, StepFailure>> outbox_session_open(OutboxConnection& c) {
    if (!c.session) {
        auto opened = co_await open_server_session(c.server, c.account, c.secrets);
        // signed_in is false here, so a refused sign-in keeps its auth class and stops the run
        // instead of failing the item that happened to need the session first.
        if (!opened) co_return fail(StepFailure{std::move(opened).error(), false});
        c.session.emplace(std::move(*opened));
    }
    co_return &*c.session;
}

rt::Task<void> outbox_session_logout(OutboxConnection& c) {
    if (!c.session) co_return;
    // The session is taken out of the connection before LOGOUT is awaited, so `c` already counts
    // as having none. The reset is needed because a moved-from std::optional still holds a value.
    std::optional<ImapSession> s = std::move(c.session);
    c.session.reset();
    (void)co_await imap_run_command(*s, "LOGOUT");
    s->close();
}

// Sends branch off before a session is opened, so they work even when IMAP has not been reached.
// Other changes use the shared session, and their failure passes through on_session, which may
// drop it.
rt::Task<Result<OpOutcome, StepFailure>> outbox_apply_op(OutboxConnection& c, const OutboxOp& op,
                                                          BeforeFinalDot before_final_dot) {
    if (auto* send = std::get_if<SendOp>(&op)) co_return co_await apply_send(c, *send, std::move(before_final_dot));
    auto s = co_await outbox_session_open(c);
    if (!s) {
        if (classify_failure(s.error().text) == FailureClass::offline) drop_session(c);
        co_return fail(std::move(s).error());
    }
    auto r = co_await apply_on_session(**s, op);
    if (!r) co_return fail(on_session(c, std::move(r).error()));
    OpOutcome out;
    // The count is derived from the queued op, not from the server's reply; the reply contributes
    // just the new UIDs.
    out.affected = outbox_op_affected(op);
    out.new_uids = std::move(*r);
    co_return out;
}

// Selects the folder to read its current UIDVALIDITY. UIDs name the same messages only as long as
// this number stays the same, so the caller compares it before applying a change that carries
// UIDs.
rt::Task<Result<std::uint32_t, StepFailure>> outbox_server_uidvalidity(OutboxConnection& c, std::string folder) {
    auto s = co_await outbox_session_open(c);
    if (!s) co_return fail(std::move(s).error());
    auto sel = co_await imap_select_condstore(**s, folder, std::nullopt);
    if (!sel) co_return fail(on_session(c, std::move(sel).error()));
    co_return sel->uidvalidity;
}

// Looks up the Sent folder, selects it and searches there. One or several hits count as found. An
// error means the question stayed open and must not be read as "not there".
rt::Task<Result<bool, StepFailure>> outbox_sent_contains(OutboxConnection& c, std::string message_id) {
    auto s = co_await outbox_session_open(c);
    if (!s) co_return fail(std::move(s).error());
    ImapSession& session = **s;
    auto sent = co_await find_special_folder(session, "sent", "Sent");
    if (!sent) co_return fail(on_session(c, std::move(sent).error()));
    if (auto sel = co_await imap_select(session, *sent); !sel) co_return fail(on_session(c, sel.error()));
    // A literal is sent by length, so quotes or other special characters in the id need no
    // escaping.
    const std::vector<CommandPart> parts{CommandPart::text("HEADER Message-ID"), CommandPart::literal(message_id)};
    auto r = co_await imap_run_command_with_literals(session, "UID SEARCH", parts, keep_untagged(UntaggedKind::search));
    if (!r) co_return fail(on_session(c, std::move(r).error()));
    // The command completed but the server refused it. The session is still usable, so this
    // failure is built directly and on_session is not involved.
    if (!r->ok) co_return fail(StepFailure{"UID SEARCH HEADER failed: " + r->status, true});
    co_return !imap_search_collect(r->untagged).empty();
}

// Takes one row at a time through up to four stages: check, claim, apply, record. `continue` means
// the row is settled or not ours, `break` means the server cannot be used now, and co_return with
// an error means the database failed. Example: of three pending changes the first succeeds and the
// second finds the server offline; the result is done 1, failed 0, stopped "offline", and the
// third row is untouched.
rt::Task<Result<FlushResult>> outbox_process_items(MailCache& cache, OutboxConnection& c) {
    auto listed = co_await rt::spawn_blocking([&] { return outbox_list(cache); });
    if (!listed) co_return fail(std::move(listed).error());
    FlushResult result;

    // A database step of the loop; its failure ends the run.
    auto mark_failed = [&](const OutboxRow& row, std::string reason) {
        // The reason is moved into the task because the parameter is gone once this lambda
        // returns; the row can be held by reference since `listed` outlives the loop.
        return rt::spawn_blocking([&cache, &row, reason = std::move(reason)] { return outbox_mark_failed(cache, row, reason); });
    };

    for (const OutboxRow& row : *listed) {
        // Failed rows wait for the user and are not retried here. They appear in failed_total but
        // not in this run's `failed`.
        if (row.state == "failed") continue;
        const OutboxOp& op = row.queued_op.op;
        const auto* send = std::get_if<SendOp>(&op);

        // Rule for a failed check: offline or auth stop the run and leave
        // the row as it is; permanent gives the item up with `reason`.
        std::optional<std::string> check_reason;
        std::optional<StepFailure> check_failure;

        // Sends carry no UIDs to protect, and a change queued without a UIDVALIDITY has nothing to
        // compare. Example: queued with 7, server now says 9: the row is marked failed and no
        // command touches the folder.
        if (!send && row.queued_op.uidvalidity) {
            auto v = co_await outbox_server_uidvalidity(c, *outbox_op_folder(op));
            if (!v) {
                // Copied into the reason before the next line moves the error away.
                check_reason = v.error().text;
                check_failure = std::move(v).error();
            } else if (*v != *row.queued_op.uidvalidity) {
                if (auto st = co_await mark_failed(row, std::string(kUidValidityChanged)); !st) co_return fail(st.error());
                ++result.failed;
                continue;
            }
        }

        // An interrupted send whose final "." never went out was not
        // delivered: it is sent again. One whose "." may have gone out is
        // done when its copy is in the Sent folder, and otherwise the user's
        // to decide: sent again, it could arrive twice.
        const bool interrupted = send && row.state == "sending";
        if (interrupted && row.text_sent) {
            const std::string m = send->message.message_id.value_or("");
            std::optional<bool> found;
            // Without a Message-ID, or when no Sent copy was asked for, the search could prove
            // nothing. `found` then stays empty and the row goes to the user just as if the copy
            // had been missing.
            if (!send->skip_sent && !m.empty()) {
                auto in_sent = co_await outbox_sent_contains(c, m);
                if (!in_sent) {
                    // If the search is refused for good, the user is told that the delivery is
                    // unclear, not why the search failed. The search error itself still decides
                    // the class below.
                    check_reason = std::string(kDeliveryUnclear);
                    check_failure = std::move(in_sent).error();
                } else {
                    found = *in_sent;
                }
            }
            if (found && *found) {
                if (auto st = co_await rt::spawn_blocking([&] { return outbox_delete(cache, row.id); }); !st) co_return fail(st.error());
                ++result.done;
                continue;
            }
            // Reached when the copy was not found or could not be looked for. With a check_failure
            // the row falls through to the shared rule below, where an offline or auth failure
            // keeps it for the next run.
            if (!check_failure) {
                if (auto st = co_await mark_failed(row, std::string(kDeliveryUnclear)); !st) co_return fail(st.error());
                ++result.failed;
                continue;
            }
        }

        if (check_failure) {
            const FailureClass cls = step_class(*check_failure);
            if (cls == FailureClass::offline) drop_session(c);
            if (cls != FailureClass::permanent) {
                outbox_stop_reason(result, cls, check_failure->text);
                break;
            }
            if (auto st = co_await mark_failed(row, *check_reason); !st) co_return fail(st.error());
            ++result.failed;
            continue;
        }

        if (send) {
            // Claimed before it goes out: a second run that listed the same
            // row finds it taken and leaves it.
            const std::string_view from = interrupted ? "sending" : "pending";
            auto claimed = co_await rt::spawn_blocking([&] { return outbox_claim_send(cache, row.id, from); });
            if (!claimed) co_return fail(std::move(claimed).error());
            // Skipped without counting it as done or failed, because this run did nothing with it.
            if (!*claimed) continue;
        }

        // Recorded and committed before the "." leaves: a run killed after
        // it finds the send possibly delivered.
        BeforeFinalDot text_sent;
        if (send) {
            // Captures of a coroutine lambda live in the closure and not in the coroutine's frame,
            // so the std::function has to stay alive until the task it returned has finished.
            text_sent = [&cache, id = row.id]() -> rt::Task<Status> {
                co_return co_await rt::spawn_blocking([&cache, id] { return outbox_mark_text_sent(cache, id); });
            };
        }
        // For changes other than sends the callback is empty, and outbox_apply_op ignores it.
        auto applied = co_await outbox_apply_op(c, op, std::move(text_sent));
        if (applied) {
            if (auto st = co_await rt::spawn_blocking([&] { return outbox_delete(cache, row.id); }); !st) co_return fail(st.error());
            ++result.done;
            continue;
        }
        const StepFailure failure = std::move(applied).error();
        // Tested before step_class: an offline class would put the row back to "pending", and the
        // next run would send the message again without looking for it in the Sent folder.
        if (send && smtp_delivery_unconfirmed(failure.text)) {
            // The server may have the message: it stays "sending" (its text
            // marked sent), so the next run looks for it in the Sent folder
            // and leaves it to the user when it is not there.
            auto st = co_await rt::spawn_blocking([&] { return outbox_set_state(cache, row.id, "sending", failure.text, 0); });
            if (!st) co_return fail(st.error());
            outbox_stop_reason(result, FailureClass::offline, failure.text);
            break;
        }
        const FailureClass cls = step_class(failure);
        if (cls != FailureClass::permanent) {
            const std::int32_t inc = send ? 0 : 1;
            // For a send this also takes back the claim. The next run sees "pending", so
            // `interrupted` is false and the message goes out without a Sent folder search. Other
            // changes pass an increment of 1, sends 0.
            auto st = co_await rt::spawn_blocking([&] { return outbox_set_state(cache, row.id, "pending", failure.text, inc); });
            if (!st) co_return fail(st.error());
            outbox_stop_reason(result, cls, failure.text);
            break;
        }
        if (auto st = co_await mark_failed(row, failure.text); !st) co_return fail(st.error());
        ++result.failed;
    }

    // Read after the loop on a normal end and on a stop alike, so the totals include the deletions
    // and state changes just made.
    auto counts = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
    if (!counts) co_return fail(std::move(counts).error());
    result.pending = counts->pending;
    result.failed_total = counts->failed;
    co_return result;
}

// Holds the connection for exactly one run. `account`, `secrets` and `deps.server` are kept as
// references in it and must outlive the returned task.
rt::Task<Result<std::optional<FlushResult>>> outbox_flush(const ReplayDeps& deps, const AccountConfig& account,
                                                          const MailSecrets& secrets, MailCache& cache) {
    auto counts = co_await rt::spawn_blocking([&] { return outbox_counts(cache); });
    if (!counts) co_return fail(std::move(counts).error());
    if (counts->pending == 0) co_return std::optional<FlushResult>{};
    OutboxConnection c{account, secrets, deps.server, std::nullopt};
    auto run = co_await outbox_process_items(cache, c);
    // Comes before the check of `run`, so the session is logged out and closed even when a
    // database step ended the run. In that case no event is emitted.
    co_await outbox_session_logout(c);
    if (!run) co_return fail(std::move(run).error());
    const std::uint32_t done = run->done;
    co_await rt::spawn_blocking([&] { outbox_emit_counts(deps.outbox, account.id, cache, done); });
    co_return std::optional<FlushResult>(std::move(*run));
}

}  // namespace halvrin::mail::outbox
