// What the IDLE session reports to the pages: the change lines of the watched
// folder, the snapshot of the account's other folders, and the `mail-new`
// event with its payload.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/wire/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// Where events go: an event name and its payload as compact JSON text (the
// key order is part of the payload's form). The app connects it to the
// framework's emitter; a failed emission gives the emitter's error text.
using EventSink = std::function<Status(std::string_view name, const std::string& payload_json)>;

enum class MailChangeKind { exists, expunge, flags, folders };

// The payload of `mail-new`: keys accountId, type, folderId, uids, count and,
// only when present, message.
struct MailChangeEvent {
    std::string account_id;
    std::string type;  // "ready", "exists", "expunge", "flags", "folders", "error"
    std::string folder_id;
    std::vector<std::uint32_t> uids;
    std::uint32_t count = 0;
    std::optional<std::string> message;

    bool operator==(const MailChangeEvent&) const = default;
};

std::string serialize_mail_change_event(const MailChangeEvent& e);

inline constexpr std::string_view kMailNewEvent = "mail-new";

// What every event of one IDLE session is sent with.
struct MailEventTarget {
    EventSink sink;
    std::string account_id;
    std::string folder;
};

// exists: count n; expunge and flags: uids [n], count 1; folders: count 0.
// A failed emission is logged as a warning ("mail-new emit fehlgeschlagen:
// {}") and otherwise ignored.
void emit_mail_change(const MailEventTarget& target, MailChangeKind kind, std::uint32_t n);

// The change an untagged response reports: "* {n} EXISTS|EXPUNGE" (keyword in
// any case) gives the kind and n; a FETCH response, read whole by the FETCH
// reader (its literals included), gives `flags` and its sequence number.
// White space before the "*" is allowed.
std::optional<std::pair<MailChangeKind, std::uint32_t>> read_idle_change(const ImapResponse& response);

// Whether a listed name is the watched folder: their display names
// (mailbox_display_name) equal in ASCII case-insensitive comparison, so
// "Entw&APw-rfe" is the folder watched as "Entwürfe" and as "Entw&APw-rfe".
bool is_watched_folder(std::string_view name, std::string_view watched);

// "name:messages/unseen" per folder other than the watched one
// (is_watched_folder), sorted by bytes, joined by "|".
std::string build_folder_snapshot(const std::vector<MailboxStatus>& statuses, std::string_view watched);

// LIST, then STATUS (MESSAGES UNSEEN) per other selectable folder, each name
// sent back exactly as listed (a name sent as a literal included); change
// lines met on the way are emitted. Gives the snapshot, or the exchange's
// error text or "LIST failed: {}".
rt::Task<Result<std::string>> imap_poll_folders(ImapSession& s, std::string_view watched,
                                                const MailEventTarget& target);

}  // namespace halvrin::mail
