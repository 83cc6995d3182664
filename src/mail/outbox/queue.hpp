// The outbox table: every statement that touches `outbox`. A row holds one
// queued change (its QueuedOp sealed under "outbox::{id}") in state
// "pending", "sending" or "failed", its queue time, its attempts, its last
// error (sealed under "outbox-error::{id}") and, for a send, whether its
// text up to the final "." has gone to the server (`text_sent`).
//
// All calls are synchronous on the caller's cache connection: run them on
// the blocking pool.
#pragma once

#include "core/result.hpp"
#include "mail/cache/database.hpp"
#include "mail/outbox/op.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::outbox {

using cache::MailCache;

struct OutboxRow {
    std::int64_t id = 0;
    std::string state;
    std::int64_t created_at = 0;
    std::uint32_t attempts = 0;
    QueuedOp queued_op;
    std::optional<std::string> error;
    // The final "." of the send's latest transmission may have gone out.
    bool text_sent = false;
};

struct OutboxCounts {
    std::uint32_t pending = 0;  // rows not "failed" ("pending" and "sending")
    std::uint32_t failed = 0;
    bool operator==(const OutboxCounts&) const = default;
};
void serialize_outbox_counts(const OutboxCounts& c, std::string& out);  // {"pending":n,"failed":n}

// Inserts and seals in one transaction; the new row's id. A row is
// "pending"; with `unconfirmed` (the error text of a send whose final "."
// went out unanswered) it is a send that may have been delivered: "sending",
// text sent, one attempt, that error.
Result<std::int64_t> outbox_enqueue(MailCache& cache, const QueuedOp& op,
                                    const std::optional<std::string>& unconfirmed = std::nullopt);
// Every row in ascending id; all or nothing.
Result<std::vector<OutboxRow>> outbox_list(MailCache& cache);
// No error text clears a stored one. A missing row changes nothing.
Status outbox_set_state(MailCache& cache, std::int64_t id, std::string_view state,
                        const std::optional<std::string>& error, std::int32_t attempts_increment);
// Claims a send for transmission: `from` ("pending", or "sending" for an
// interrupted send whose text never went out whole) to "sending", error
// cleared, text not sent, attempts + 1, in one statement that changes the
// row only when it is still in state `from`. True when this caller got it
// (one row changed): a second replay that lists the same row gets false and
// must not send.
Result<bool> outbox_claim_send(MailCache& cache, std::int64_t id, std::string_view from);
// Records that the claimed send's text has gone out and its final "." is
// about to: from here on it may be delivered. Committed before it returns;
// "outbox row {id} is not being sent" when the row is not "sending".
Status outbox_mark_text_sent(MailCache& cache, std::int64_t id);
Result<OutboxCounts> outbox_counts(MailCache& cache);
Status outbox_delete(MailCache& cache, std::int64_t id);
// Only rows in state "failed"; with an id at most that one. Rows changed.
Result<std::int64_t> outbox_retry_failed(MailCache& cache, std::optional<std::int64_t> id);
Result<std::int64_t> outbox_discard_failed(MailCache& cache, std::optional<std::int64_t> id);

std::string outbox_payload_context(std::int64_t id);  // "outbox::{id mod 2^32}"
std::string outbox_error_context(std::int64_t id);    // "outbox-error::{id mod 2^32}"

}  // namespace halvrin::mail::outbox
