// Carrying queued changes out on the server, one after another in the order
// they were queued: flag changes, moves, copies and deletions over one IMAP
// session opened on first need, sends through the send routine. Each item
// ends done (row deleted), failed (kept with a reason for the user) or stops
// the run (server out of reach, sign-in failed: it and everything after it
// wait for the next run).
//
// Two checks keep a change from doing the wrong thing: a change queued with
// its folder's UIDVALIDITY is given up when the server's differs, and a send
// left "sending" by an interrupted run is never sent twice. A send is
// claimed (pending or sending → sending, one row changed) before it goes
// out, and its row records, before the final "." goes out, that the server
// may take it from then on (`text_sent`). A send left "sending" whose final
// "." never went out is sent again; one whose "." may have gone out is
// looked for in the Sent folder by its Message-ID: found, it is done; not
// found (its answer was lost, or the program ended before the Sent copy),
// it is failed with the "Zustellung unklar" text and the user decides
// whether to send it again. A send whose delivery is unconfirmed stays
// "sending", so the next run decides so.
//
// The caller holds the account lock of the offline store for the whole run
// (cache::CacheLocks), so two runs never work one account's queue at once.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/commands/send.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"
#include "mail/outbox/commands.hpp"
#include "mail/outbox/queue.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::outbox {

// How the offline store reaches the server; empty members take the
// transport's own: imap_connect_account and send_outgoing_message. A session
// pool plugs in here.
using OpenSession = std::function<rt::Task<Result<ImapSession>>(const AccountConfig&, const MailSecrets&)>;
using SendMessage = std::function<rt::Task<Result<SendResult>>(const AccountConfig&, const MailSecrets&, const SendOp&,
                                                                BeforeFinalDot)>;
struct MailServer {
    OpenSession open_session;
    SendMessage send;
};

// What the replay and the commands built on it are given by the program.
struct ReplayDeps {
    OutboxDeps outbox;  // cache locks and folder, the event
    MailServer server;
};

// A session through the given opener, or imap_connect_account.
rt::Task<Result<ImapSession>> open_server_session(const MailServer& server, const AccountConfig& account,
                                                  const MailSecrets& secrets);

// The connection state of one run: the session, opened on first need and
// dropped (closed without LOGOUT) after an offline-class failure.
struct OutboxConnection {
    const AccountConfig& account;
    const MailSecrets& secrets;
    const MailServer& server;
    std::optional<ImapSession> session;
};

// A failed step: its text, and whether it came after the sign-in succeeded
// (a server's refusal, a local check), which no sign-in can mend.
struct StepFailure {
    std::string text;
    bool signed_in = false;
};
// classify_failure of the text; a failure classed auth that did not arise
// while signing in counts as permanent, so the item is failed (the user
// sees it and can retry or discard it) instead of stopping every run of the
// account on it for good.
FailureClass step_class(const StepFailure& f);
// Whether a send's failure text is one of the steps after signing in: the
// SMTP dialogue past AUTH, the recipient and message checks.
bool send_failed_after_sign_in(std::string_view text);

struct OpOutcome {
    std::uint32_t affected = 0;
    std::vector<std::uint32_t> new_uids;
    std::optional<std::string> message_id;
    std::optional<std::uint32_t> sent_uid;
    std::optional<std::string> sent_folder;
};

struct FlushResult {
    std::optional<std::string> stopped;  // "offline" or "auth"
    std::optional<std::string> stop_message;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t pending = 0;
    std::uint32_t failed_total = 0;  // JSON "failedTotal"
};
// {"done","failed","pending","failedTotal","stopped"}; stop_message not written.
void serialize_flush_result(const FlushResult& r, std::string& out);
void outbox_stop_reason(FlushResult& r, FailureClass cls, const std::string& text);

inline constexpr std::string_view kUidValidityChanged =
    "Der Ordner wurde auf dem Server neu aufgebaut (UIDVALIDITY); die Aenderung betrifft nicht mehr dieselben "
    "Nachrichten.";
inline constexpr std::string_view kDeliveryUnclear =
    "Zustellung unklar: die Verbindung brach waehrend des Versands ab. Bitte pruefen, ob die Nachricht angekommen "
    "ist, und sie dann erneut senden oder verwerfen.";

rt::Task<Result<ImapSession*, StepFailure>> outbox_session_open(OutboxConnection& c);
// LOGOUT (outcome ignored) on the run's session, if it has one.
rt::Task<void> outbox_session_logout(OutboxConnection& c);

// Applies one change online. Deletions move to the trash folder, or flag
// \Deleted and remove exactly these UIDs (never a plain EXPUNGE that could
// take other messages) when permanent or in the trash folder. A send runs
// `before_final_dot` before its final "." (smtp/delivery.hpp).
rt::Task<Result<OpOutcome, StepFailure>> outbox_apply_op(OutboxConnection& c, const OutboxOp& op,
                                                          BeforeFinalDot before_final_dot = {});
rt::Task<Result<std::uint32_t, StepFailure>> outbox_server_uidvalidity(OutboxConnection& c, std::string folder);
// "UID SEARCH HEADER Message-ID" with the id as a literal in the Sent
// folder. "UID SEARCH HEADER failed: {}".
rt::Task<Result<bool, StepFailure>> outbox_sent_contains(OutboxConnection& c, std::string message_id);

// Works the queue as listed at its start. An error only for a failed
// database step (the run ends there). Leaves the session open for the caller.
rt::Task<Result<FlushResult>> outbox_process_items(MailCache& cache, OutboxConnection& c);

// A whole run: none when nothing is pending (no session, no event);
// otherwise the run, LOGOUT, and the event with the run's done count.
rt::Task<Result<std::optional<FlushResult>>> outbox_flush(const ReplayDeps& deps, const AccountConfig& account,
                                                          const MailSecrets& secrets, MailCache& cache);

}  // namespace halvrin::mail::outbox
