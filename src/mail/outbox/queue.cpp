/*
 * Keeps queued changes in an SQLite table, with the payload and the error text sealed by the
 * cache's cipher. A row is inserted as pending, claimed for sending, marked once its text is out,
 * and then deleted or given a new state; failed rows can be put back to pending or discarded. The
 * seals are bound to the row id, so the id has to exist before anything is sealed. Claiming,
 * marking, retrying and discarding test the state inside the statement that changes the row, and
 * the number of changed rows tells the outcome.
 */
#include "mail/outbox/queue.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

namespace halvrin::mail::outbox {

namespace {

using cache::sql::Stmt;

// Returns the number of rows changed. The SQL has to contain ?1 exactly when an id is passed:
// SQLite refuses to bind a parameter the statement lacks, and an unbound ?1 counts as NULL, so `id
// = ?1` would match no row.
Result<std::int64_t> run_with_id(MailCache& cache, std::string_view sql, std::optional<std::int64_t> id) {
    auto st = Stmt::prepare(cache.conn(), sql);
    if (!st) return fail(std::move(st).error());
    if (id) {
        if (auto b = st->bind_int(1, *id); !b) return fail(b.error());
    }
    return st->run();
}

}  // namespace

// Sealing and opening both take the context from here, so the two cannot drift apart.
std::string outbox_payload_context(std::int64_t id) {
    return cache::blob_context("outbox", "", static_cast<std::uint32_t>(id));
}
// A prefix of its own keeps a row's error and its payload under different contexts although they
// share the id.
std::string outbox_error_context(std::int64_t id) {
    return cache::blob_context("outbox-error", "", static_cast<std::uint32_t>(id));
}

void serialize_outbox_counts(const OutboxCounts& c, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("pending", c.pending).field("failed", c.failed).close();
}

Result<std::int64_t> outbox_enqueue(MailCache& cache, const QueuedOp& op,
                                    const std::optional<std::string>& unconfirmed) {
    // The commit is the last step, so other connections do not see the row with its placeholder
    // payload, and an error on the way returns without committing.
    auto tx = cache::sql::Transaction::begin(cache.conn(), cache::sql::Transaction::Mode::deferred);
    if (!tx) return fail(std::move(tx).error());
    {
        // The payload starts as an empty blob because its seal needs the id, which SQLite assigns
        // during this insert.
        auto ins = Stmt::prepare(cache.conn(), "INSERT INTO outbox (state, created_at, payload) VALUES ('pending', ?1, x'')");
        if (!ins) return fail(std::move(ins).error());
        if (auto b = ins->bind_int(1, static_cast<std::int64_t>(cache::unix_now_secs())); !b) return fail(b.error());
        if (auto r = ins->run(); !r) return fail(std::move(r).error());
    }
    // Belongs to this connection and its latest insert, so it has to be read before another insert
    // runs on it.
    const std::int64_t id = sqlite3_last_insert_rowid(cache.conn());
    std::string text;
    serialize_queued_op(op, text);
    auto sealed = cache::seal_cache_blob(cache.cipher, outbox_payload_context(id), text);
    if (!sealed) return fail(std::move(sealed).error());
    auto upd = Stmt::prepare(cache.conn(), "UPDATE outbox SET payload = ?2 WHERE id = ?1");
    if (!upd) return fail(std::move(upd).error());
    if (auto b = upd->bind_int(1, id); !b) return fail(b.error());
    if (auto b = upd->bind_blob(2, *sealed); !b) return fail(b.error());
    if (auto r = upd->run(); !r) return fail(std::move(r).error());
    if (unconfirmed) {
        // This has to come before the mark below, which accepts only a row in state "sending".
        // Both run inside the open transaction and take effect with its commit.
        if (auto st = outbox_set_state(cache, id, "sending", unconfirmed, 1); !st) return fail(st.error());
        if (auto st = outbox_mark_text_sent(cache, id); !st) return fail(st.error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return id;
}

Result<std::vector<OutboxRow>> outbox_list(MailCache& cache) {
    auto st = Stmt::prepare(cache.conn(),
                            "SELECT id, state, created_at, attempts, payload, error, text_sent FROM outbox ORDER BY id ASC");
    if (!st) return fail(std::move(st).error());
    std::vector<OutboxRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        OutboxRow r;
        r.id = st->int_at(0);
        r.state = st->text_at(1);
        r.created_at = st->int_at(2);
        const auto attempts = st->int_at(3);
        // SQLite integers have 64 bits; without this test a stored -1 would turn into 4294967295
        // attempts in the cast.
        if (attempts < 0 || attempts > static_cast<std::int64_t>(UINT32_MAX)) {
            return fail("outbox attempts out of range");
        }
        r.attempts = static_cast<std::uint32_t>(attempts);
        // One payload that cannot be opened or parsed fails the whole call, and the rows already
        // read are dropped.
        auto plain = cache::open_cache_blob(cache.cipher, outbox_payload_context(r.id), st->blob_at(4));
        if (!plain) return fail(std::move(plain).error());
        auto op = deserialize_queued_op(*plain);
        if (!op) return fail(std::move(op).error());
        r.queued_op = std::move(*op);
        if (!st->null_at(5)) {
            auto err = cache::open_cache_blob(cache.cipher, outbox_error_context(r.id), st->blob_at(5));
            if (!err) return fail(std::move(err).error());
            // Invalid bytes in an error text are repaired, so they do not fail the list.
            r.error = text::make_valid_utf8(*err);
        }
        r.text_sent = st->int_at(6) != 0;
        rows.push_back(std::move(r));
    }
    return rows;
}

Status outbox_set_state(MailCache& cache, std::int64_t id, std::string_view state,
                        const std::optional<std::string>& error, std::int32_t attempts_increment) {
    std::optional<std::string> sealed;
    // Sealed before the update is prepared, so a failure here leaves the row as it was.
    if (error) {
        auto s = cache::seal_cache_blob(cache.cipher, outbox_error_context(id), *error);
        if (!s) return fail(std::move(s).error());
        sealed = std::move(*s);
    }
    // An increment of 0 changes the state without counting an attempt. `text_sent` is not touched
    // and keeps its value until the next claim resets it.
    auto st = Stmt::prepare(cache.conn(),
                            "UPDATE outbox SET state = ?2, error = ?3, attempts = attempts + ?4 WHERE id = ?1");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_int(1, id); !b) return b;
    if (auto b = st->bind_text(2, state); !b) return b;
    if (auto b = sealed ? st->bind_blob(3, *sealed) : st->bind_null(3); !b) return b;
    if (auto b = st->bind_int(4, attempts_increment); !b) return b;
    if (auto r = st->run(); !r) return fail(std::move(r).error());
    return {};
}

Result<bool> outbox_claim_send(MailCache& cache, std::int64_t id, std::string_view from) {
    // With `from` "pending", two callers may both have listed row 7: the first update changes one
    // row and gives true, the second finds the row "sending", changes none and gives false.
    auto st = Stmt::prepare(cache.conn(),
                            "UPDATE outbox SET state = 'sending', error = NULL, text_sent = 0, attempts = attempts + 1 "
                            "WHERE id = ?1 AND state = ?2");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_int(1, id); !b) return fail(b.error());
    if (auto b = st->bind_text(2, from); !b) return fail(b.error());
    auto changed = st->run();
    if (!changed) return fail(std::move(changed).error());
    return *changed == 1;
}

Status outbox_mark_text_sent(MailCache& cache, std::int64_t id) {
    auto changed = run_with_id(cache, "UPDATE outbox SET text_sent = 1 WHERE id = ?1 AND state = 'sending'", id);
    if (!changed) return fail(std::move(changed).error());
    // No changed row means that the row is gone or in another state. That is an error here, where
    // the claim just answers false.
    if (*changed != 1) return fail(fmt::format("outbox row {} is not being sent", id));
    return {};
}

Result<OutboxCounts> outbox_counts(MailCache& cache) {
    // Each comparison gives 1 or 0, so the sums count rows: one pending, one sending and one
    // failed row give 2 and 1. SUM over an empty table is NULL, which COALESCE turns into 0.
    auto st = Stmt::prepare(cache.conn(),
                            "SELECT COALESCE(SUM(state != 'failed'), 0), COALESCE(SUM(state = 'failed'), 0) FROM outbox");
    if (!st) return fail(std::move(st).error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return OutboxCounts{};
    return OutboxCounts{static_cast<std::uint32_t>(st->int_at(0)), static_cast<std::uint32_t>(st->int_at(1))};
}

Status outbox_delete(MailCache& cache, std::int64_t id) {
    // Deletes the row whatever its state; an id that is not there counts as success.
    auto r = run_with_id(cache, "DELETE FROM outbox WHERE id = ?1", id);
    if (!r) return fail(std::move(r).error());
    return {};
}

Result<std::int64_t> outbox_retry_failed(MailCache& cache, std::optional<std::int64_t> id) {
    // The same `id` picks the text and decides the binding, as run_with_id requires. The attempts
    // so far are kept, and an id whose row is not failed gives 0.
    return run_with_id(cache,
                       id ? "UPDATE outbox SET state = 'pending', error = NULL WHERE state = 'failed' AND id = ?1"
                          : "UPDATE outbox SET state = 'pending', error = NULL WHERE state = 'failed'",
                       id);
}

Result<std::int64_t> outbox_discard_failed(MailCache& cache, std::optional<std::int64_t> id) {
    // The state test keeps a pending or sending row from being deleted even when its id is given.
    return run_with_id(cache,
                       id ? "DELETE FROM outbox WHERE state = 'failed' AND id = ?1"
                          : "DELETE FROM outbox WHERE state = 'failed'",
                       id);
}

}  // namespace halvrin::mail::outbox
