// One mail change the pages ask for while the server may be out of reach
// (`OutboxOp`, tagged by "kind"), and the payload of an outbox row
// (`QueuedOp`: the change and the folder's UIDVALIDITY when it was queued).
//
// Two readers share one set of rules: the IPC argument `op` of mail_apply
// (members in ascending key order, one value per key, no positions) and the
// stored payload text (members in their order, repeated keys refused,
// " at line L column C" added). Both find the tag first and buffer the other
// members, then read the variant's fields from the buffer.
#pragma once

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "mail/model/outgoing.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvrin::mail::outbox {

struct FlagsOp {
    std::string folder;
    std::vector<std::uint32_t> uids;
    std::vector<std::string> flags;
    bool add = false;
    bool operator==(const FlagsOp&) const = default;
};
struct MoveOp {
    std::string src;
    std::string dst;
    std::vector<std::uint32_t> uids;
    bool operator==(const MoveOp&) const = default;
};
struct CopyOp {
    std::string src;
    std::string dst;
    std::vector<std::uint32_t> uids;
    bool operator==(const CopyOp&) const = default;
};
struct DeleteOp {
    std::string folder;
    std::vector<std::uint32_t> uids;
    bool permanent = false;
    bool operator==(const DeleteOp&) const = default;
};
// JSON keys "message", "replyToRef", "draftUid", "draftFolder", "skipSent".
struct SendOp {
    OutgoingMessage message;
    std::optional<ReplyRef> reply_to_ref;
    std::optional<std::uint32_t> draft_uid;
    std::optional<std::string> draft_folder;
    bool skip_sent = false;
    bool operator==(const SendOp&) const = default;
};

// In declaration order: "flags", "move", "copy", "delete", "send".
using OutboxOp = std::variant<FlagsOp, MoveOp, CopyOp, DeleteOp, SendOp>;

struct QueuedOp {
    OutboxOp op;
    std::optional<std::uint32_t> uidvalidity;
    bool operator==(const QueuedOp&) const = default;
};

std::string_view outbox_op_kind(const OutboxOp& op);
// The folder whose UIDVALIDITY the change depends on: `folder` of flags and
// delete, `src` of move and copy; none for a send.
std::optional<std::string> outbox_op_folder(const OutboxOp& op);

// The number of messages the change covers: its UIDs (repeats counted), 1
// for a send.
std::uint32_t outbox_op_affected(const OutboxOp& op);

Result<OutboxOp> read_outbox_op(json::Cursor& c);
Result<QueuedOp> read_queued_op(json::Cursor& c);

// The IPC argument `op` (its record reader for the command binding).
Result<OutboxOp> deserialize_outbox_op_arg(const nlohmann::json& j);
// A stored payload: one whole text, errors with their position.
Result<QueuedOp> deserialize_queued_op(std::string_view text);

// Compact, "kind" first, every field written, absent ones as null.
void serialize_outbox_op(const OutboxOp& op, std::string& out);
// {"op":{...},"uidvalidity":n|null}
void serialize_queued_op(const QueuedOp& q, std::string& out);

}  // namespace halvrin::mail::outbox
