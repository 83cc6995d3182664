// What a queued change does to the account's cache, apart from the server:
// mirroring it into the cached headers when it is queued, the UIDVALIDITY it
// is queued with, and the cached states it invalidates when it is given up.
// All block (SQLite): run them on the blocking pool.
#pragma once

#include "core/result.hpp"
#include "mail/outbox/queue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace halvrin::mail::outbox {

// flags: the flags set or cleared on the cached headers; move and delete:
// the UIDs leave the cached folder (src, folder); copy: nothing; send: the
// answered message gets "answered" ("forwarded" for mode "forward"), then the
// replaced draft leaves the draft folder ("Drafts" when none is named). The
// first failing cache operation's error; earlier effects stay.
Status outbox_mirror_to_cache(MailCache& cache, const OutboxOp& op);

// The UIDVALIDITY to queue the change with: the cached state's value of the
// folder it names, none for a send, for a folder without state and for 0.
Result<std::optional<std::uint32_t>> queued_uidvalidity(MailCache& cache, const OutboxOp& op);

// Gives the row up ("failed", the reason as its error, attempts + 1), then
// clears the stored HIGHESTMODSEQ of every folder whose cached copy the
// change altered, so the next synchronisation re-reads their flags.
Status outbox_mark_failed(MailCache& cache, const OutboxRow& row, const std::string& reason);

}  // namespace halvrin::mail::outbox
