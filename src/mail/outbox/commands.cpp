/*
 * Lets a user interface look at the outbox, retry or discard its failed items and hear about new
 * counts, and sorts error texts into failure classes. Rows become display items through
 * outbox_item_of and then JSON through serialize_outbox_status. Retry and discard share
 * change_failed, which opens the cache, makes the change, emits the event and returns the counts.
 * The database work of these commands runs on the blocking pool.
 */
#include "mail/outbox/commands.hpp"

#include <fmt/format.h>

namespace halvrin::mail::outbox {

namespace {

// Matched as substrings of a lower-cased error, so each entry must itself be lower case; one with
// a capital letter would never match.
constexpr std::string_view kTransportTexts[] = {
    "tcp connect",       "tls handshake",  "connection closed",  "connection reset",
    "connection refused", "connection aborted", "broken pipe",   "timed out",
    "timeout",           "unreachable",    "no route to host",   "failed to lookup",
    "name or service not known", "nodename nor servname", "temporary failure in name resolution", "dns error",
    "error sending request", "imap read", "imap write", "imap flush",
    "imap literal read", "smtp read",      "smtp write",         "smtp flush",
    "smtp data",         "unexpected eof"};
// Consulted only after the transport texts. "auth" also covers longer words such as
// "authentication".
constexpr std::string_view kSignInTexts[] = {"oauth", "auth", "log in", "invalid_grant", "certificate required"};

// A change of one item's rows, then the event and the counts.
template <class Change>
rt::Task<Result<OutboxCounts>> change_failed(const OutboxDeps& deps, std::string account_id, MailSecrets secrets,
                                             Change change) {
    // The id is copied, not moved, because the event below still needs it.
    auto cache = co_await cache::open_mail_cache(deps.cache, account_id, std::move(secrets));
    if (!cache) co_return fail(std::move(cache).error());
    // The lambda refers to locals of this coroutine. They stay alive because the coroutine is
    // suspended in its frame until the work is done.
    co_return co_await rt::spawn_blocking([&]() -> Result<OutboxCounts> {
        auto changed = change(*cache);
        if (!changed) return fail(std::move(changed).error());
        // Emitted only after the change succeeded. The counts are read once for the event and
        // again for the answer, so an event that can't be sent doesn't affect what the caller
        // gets.
        outbox_emit_counts(deps, account_id, *cache, 0);
        return outbox_counts(*cache);
    });
}

}  // namespace

void serialize_outbox_event(const OutboxEvent& e, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("accountId", e.account_id)
        .field("pending", e.pending)
        .field("failed", e.failed)
        .field("done", e.done)
        .close();
}

void outbox_emit_counts(const OutboxDeps& deps, const std::string& account_id, MailCache& cache, std::uint32_t done) {
    auto counts = outbox_counts(cache);
    // The event is a courtesy: without a listener, or when the counts can't be read, it is dropped
    // and the caller learns nothing of it.
    if (!counts || !deps.emit) return;
    deps.emit(OutboxEvent{account_id, counts->pending, counts->failed, done});
}

// The order of the two searches decides mixed texts: "IMAP read: authentication aborted" holds
// both "imap read" and "auth" and is classed as offline. A text that matches neither list, the
// empty one included, is permanent.
FailureClass classify_failure(std::string_view error) {
    const auto lower = cache::lower_ascii(error);
    for (auto t : kTransportTexts) {
        if (lower.find(t) != std::string::npos) return FailureClass::offline;
    }
    for (auto t : kSignInTexts) {
        if (lower.find(t) != std::string::npos) return FailureClass::auth;
    }
    return FailureClass::permanent;
}

OutboxItem outbox_item_of(const OutboxRow& row) {
    OutboxItem item;
    item.id = row.id;
    item.kind = std::string(outbox_op_kind(row.queued_op.op));
    item.state = row.state;
    item.created_at = row.created_at;
    item.attempts = row.attempts;
    item.error = row.error;
    item.count = outbox_op_affected(row.queued_op.op);
    // Fills only the fields that suit the kind of change. The last branch takes whatever the
    // others don't name and needs a `message` member, so a new kind without one fails to compile
    // until it gets its own branch.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, FlagsOp> || std::is_same_v<T, DeleteOp>) {
                item.folder = v.folder;
            } else if constexpr (std::is_same_v<T, MoveOp> || std::is_same_v<T, CopyOp>) {
                item.folder = v.src;
                item.target = v.dst;
            } else {
                item.subject = v.message.subject;
                item.to = v.message.to;
                // The copy recipients follow the direct ones in a single list, so the item no
                // longer tells them apart.
                item.to.insert(item.to.end(), v.message.cc.begin(), v.message.cc.end());
            }
        },
        row.queued_op.op);
    return item;
}

void serialize_outbox_status(const OutboxStatus& s, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("pending", s.pending).field("failed", s.failed);
    // The array is written by hand into the string that key returns, with a nested writer for each
    // item. The closing bracket must be added before the outer object is closed.
    auto& items = o.key("items");
    items.push_back('[');
    for (std::size_t i = 0; i < s.items.size(); ++i) {
        const auto& it = s.items[i];
        if (i > 0) items.push_back(',');
        json::ObjectWriter w(items);
        w.open();
        // Appended as bare decimal digits, without quotes, so the reader of the JSON sees a
        // number; created_at is handled the same way.
        w.key("id") += fmt::format("{}", it.id);
        w.field("kind", it.kind).field("state", it.state);
        w.key("createdAt") += fmt::format("{}", it.created_at);
        w.field("attempts", it.attempts)
            .field("error", it.error)
            .field("folder", it.folder)
            .field("target", it.target)
            .field("count", it.count)
            .field("subject", it.subject)
            .field("to", it.to)
            .close();
    }
    items.push_back(']');
    o.close();
}

Result<OutboxStatus> outbox_status_items(MailCache& cache) {
    auto rows = outbox_list(cache);
    if (!rows) return fail(std::move(rows).error());
    OutboxStatus s;
    for (const auto& r : *rows) s.items.push_back(outbox_item_of(r));
    // Taken from a separate query, not from the rows above. If either read fails the whole status
    // fails, so no partial list is returned.
    auto counts = outbox_counts(cache);
    if (!counts) return fail(std::move(counts).error());
    s.pending = counts->pending;
    s.failed = counts->failed;
    return s;
}

rt::Task<Result<OutboxStatus>> mail_outbox_status(const OutboxDeps& deps, std::string account_id, MailSecrets secrets) {
    auto cache = co_await cache::open_mail_cache(deps.cache, std::move(account_id), std::move(secrets));
    if (!cache) co_return fail(std::move(cache).error());
    co_return co_await rt::spawn_blocking([&] { return outbox_status_items(*cache); });
}

rt::Task<Result<OutboxCounts>> mail_outbox_retry(const OutboxDeps& deps, std::string account_id,
                                                 std::optional<std::int64_t> id, MailSecrets secrets) {
    // An unset id is handed on as it is, and the cache function decides which rows it stands for.
    // The lambda captures the id by value.
    co_return co_await change_failed(deps, std::move(account_id), std::move(secrets),
                                     [id](MailCache& c) { return outbox_retry_failed(c, id); });
}

rt::Task<Result<OutboxCounts>> mail_outbox_discard(const OutboxDeps& deps, std::string account_id,
                                                   std::optional<std::int64_t> id, MailSecrets secrets) {
    co_return co_await change_failed(deps, std::move(account_id), std::move(secrets),
                                     [id](MailCache& c) { return outbox_discard_failed(c, id); });
}

}  // namespace halvrin::mail::outbox
