// The outbox's queue commands (status, retry, discard), the `mail-outbox`
// event and the failure classes of queued changes.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/cache/store.hpp"
#include "mail/outbox/queue.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::outbox {

// ---- the event ------------------------------------------------------------------

// The payload of `mail-outbox`: {"accountId","pending","failed","done"}.
struct OutboxEvent {
    std::string account_id;
    std::uint32_t pending = 0;
    std::uint32_t failed = 0;
    std::uint32_t done = 0;
    bool operator==(const OutboxEvent&) const = default;
};
void serialize_outbox_event(const OutboxEvent& e, std::string& out);

// What the commands need beyond the cache: the event's way to the pages.
struct OutboxDeps {
    cache::CacheDeps cache;
    // Emits `mail-outbox` to the app's own pages; a failure is dropped.
    std::function<void(const OutboxEvent&)> emit;
};

// Counts the outbox and emits the event with `done`; a counting failure
// sends nothing. Blocks (SQLite).
void outbox_emit_counts(const OutboxDeps& deps, const std::string& account_id, MailCache& cache, std::uint32_t done);

// ---- failure classes --------------------------------------------------------------

enum class FailureClass { offline = 0, auth = 1, permanent = 2 };
// ASCII letters lowered; the 26 transport texts first (offline), then the 5
// sign-in texts (auth), else permanent.
FailureClass classify_failure(std::string_view error);

// ---- mail_outbox_status -------------------------------------------------------------

struct OutboxItem {
    std::int64_t id = 0;
    std::string kind;
    std::string state;
    std::int64_t created_at = 0;
    std::uint32_t attempts = 0;
    std::optional<std::string> error;
    std::optional<std::string> folder;
    std::optional<std::string> target;
    std::uint32_t count = 0;
    std::optional<std::string> subject;
    std::vector<std::string> to;  // a send's to and cc, never bcc
    bool operator==(const OutboxItem&) const = default;
};

struct OutboxStatus {
    std::uint32_t pending = 0;
    std::uint32_t failed = 0;
    std::vector<OutboxItem> items;
};

OutboxItem outbox_item_of(const OutboxRow& row);
void serialize_outbox_status(const OutboxStatus& s, std::string& out);
// Blocks (SQLite).
Result<OutboxStatus> outbox_status_items(MailCache& cache);

rt::Task<Result<OutboxStatus>> mail_outbox_status(const OutboxDeps& deps, std::string account_id, MailSecrets secrets);
// Failed items back to pending (one by id, or all); emits with done 0; the counts.
rt::Task<Result<OutboxCounts>> mail_outbox_retry(const OutboxDeps& deps, std::string account_id,
                                                 std::optional<std::int64_t> id, MailSecrets secrets);
// Failed items deleted (one by id, or all); emits with done 0; the counts.
rt::Task<Result<OutboxCounts>> mail_outbox_discard(const OutboxDeps& deps, std::string account_id,
                                                   std::optional<std::int64_t> id, MailSecrets secrets);

}  // namespace halvrin::mail::outbox
