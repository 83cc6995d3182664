// The offline change commands: `mail_apply` carries one change to the
// server now, or queues it behind the changes still waiting (mirrored into
// the cache) when the server cannot be reached; `mail_outbox_flush` replays
// the queue on demand. Both work under the account lock of the offline store
// from the cache's opening to their end, so the changes of one account reach
// the server in the order they were made and no item is replayed twice.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/outbox/replay.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::mail::outbox {

struct ApplyResult {
    bool queued = false;
    std::uint32_t affected = 0;
    std::vector<std::uint32_t> new_uids;      // "newUids"
    std::optional<std::string> message_id;    // "messageId"
    std::optional<std::uint32_t> sent_uid;    // "sentUid"
    std::optional<std::string> sent_folder;   // "sentFolder"
    OutboxCounts outbox;
};
// {"queued","affected","newUids","messageId","sentUid","sentFolder","outbox"}.
void serialize_apply_result(const ApplyResult& r, std::string& out);

// A send whose message has no usable Message-ID gets the one the message
// builder will write (outgoing_message_id) before any attempt, so the sent,
// queued and answered message carry the same id and an interrupted send can
// be looked for in the Sent folder.
void normalise_send_message_id(const AccountConfig& account, OutboxOp& op);

// Once the change was applied or queued the answer says so, even when a
// later count of the outbox fails (the counts are then the last ones read).
rt::Task<Result<ApplyResult>> mail_apply(const ReplayDeps& deps, AccountConfig account, OutboxOp op,
                                         MailSecrets secrets);

rt::Task<Result<FlushResult>> mail_outbox_flush(const ReplayDeps& deps, AccountConfig account, MailSecrets secrets);

}  // namespace halvrin::mail::outbox
