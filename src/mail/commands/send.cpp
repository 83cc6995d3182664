/*
 * Delivers one message by SMTP and then tidies up the mailbox over IMAP. send_outgoing_message
 * gathers the token, aliases and certificate, builds the MIME text and hands it to smtp_deliver;
 * errors up to that point go back to the caller. After that file_after_delivery runs, which
 * returns no error, since a caller told of a failure might send a delivered message again. It
 * reports through the SendResult passed by reference, whose Sent fields stay empty unless the copy
 * was stored.
 */
#include "mail/commands/send.hpp"

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "mail/commands/access_token.hpp"
#include "mail/commands/special_folder.hpp"
#include "mail/compose/mime_builder.hpp"
#include "mail/imap/changes.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/wire/flags.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "mail/tls/client_cert.hpp"

#include <span>
#include <vector>

namespace halvrin::mail {
namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::commands";

// Files a delivered message over a fresh IMAP session: the Sent copy (unless
// skip_sent), the answered or forwarded flag on the message it answers, the
// removal of the draft it was written from. Each failure is a warning only.
rt::Task<void> file_after_delivery(const AccountConfig& account, const MailSecrets& secrets, const std::string& raw,
                                   const std::optional<ReplyRef>& reply_ref, std::optional<std::uint32_t> draft_uid,
                                   const std::optional<std::string>& draft_folder, bool skip_sent,
                                   SendResult& result) {
    auto session = co_await imap_connect_account(account, secrets);
    if (!session) {
        log::warn(kTarget, "IMAP nach dem Senden nicht erreichbar: {}", session.error());
        co_return;
    }
    ImapSession& s = *session;
    if (!skip_sent) {
        // Flag lists are named before the co_await (see core/runtime.hpp).
        const std::vector<std::string> seen{imap_flag_name("seen")};
        auto sent = co_await find_special_folder(s, "sent", "Sent");
        if (!sent) {
            log::warn(kTarget, "Sent-Ordner nicht gefunden: {}", sent.error());
        } else if (auto uid = co_await imap_append(s, *sent, raw, seen); !uid) {
            log::warn(kTarget, "Sent-Kopie fehlgeschlagen: {}", uid.error());
        } else {
            result.sent_folder = *sent;
            result.sent_uid = *uid;
        }
    }
    // Reached even when the Sent copy failed: the filing steps do not depend on one another, and
    // each logs its own failure.
    if (reply_ref) {
        // Every mode other than "forward" is flagged as a reply.
        const std::string flag = reply_ref->mode == "forward" ? "$Forwarded" : "\\Answered";
        // The span passed below points at this local, which lives in the coroutine frame and so
        // lasts through the await.
        const std::uint32_t uid = reply_ref->uid;
        const std::vector<std::string> flags{flag};
        if (auto r = co_await imap_store_flags(s, reply_ref->folder, std::span(&uid, 1), flags, true); !r) {
            log::warn(kTarget, "Flag {} im Ordner {} fehlgeschlagen: {}", flag, reply_ref->folder, r.error());
        }
    }
    if (draft_uid) {
        std::string folder;
        if (draft_folder) {
            folder = *draft_folder;
        } else {
            auto found = co_await find_special_folder(s, "drafts", "Drafts");
            // A failed lookup does not end the removal; the plain name "Drafts" is tried instead.
            folder = found ? *found : std::string("Drafts");
        }
        const std::uint32_t uid = *draft_uid;
        const std::vector<std::string> deleted{"\\Deleted"};
        auto flagged = co_await imap_store_flags(s, folder, std::span(&uid, 1), deleted, true);
        // Removes only the draft: never a plain EXPUNGE that could take other
        // messages marked \Deleted with it.
        Status expunged;
        // UID EXPUNGE removes only those of the given UIDs that carry \Deleted, so it has to
        // follow a successful flag store.
        if (flagged) expunged = co_await imap_uid_expunge(s, folder, std::span(&uid, 1));
        // The flag result is looked at first, because expunged holds just its default value when
        // the expunge did not run.
        if (!flagged) {
            log::warn(kTarget, "Entwurf im Ordner {} loeschen fehlgeschlagen: {}", folder, flagged.error());
        } else if (!expunged) {
            log::warn(kTarget, "Entwurf im Ordner {} loeschen fehlgeschlagen: {}", folder, expunged.error());
        }
    }
    (void)co_await imap_run_command(s, "LOGOUT");
}

}  // namespace

std::string serialize_send_result(const SendResult& r) {
    std::string out;
    json::ObjectWriter(out)
        .open()
        .field("messageId", r.message_id)
        .field("sentUid", r.sent_uid)
        .field("sentFolder", r.sent_folder)
        .close();
    return out;
}

rt::Task<Result<SendResult>> send_outgoing_message(const AccountConfig& account, const MailSecrets& secrets,
                                                   const OutgoingMessage& message,
                                                   const std::optional<ReplyRef>& reply_ref,
                                                   std::optional<std::uint32_t> draft_uid,
                                                   const std::optional<std::string>& draft_folder, bool skip_sent,
                                                   BeforeFinalDot before_final_dot) {
    // Preparation: nothing is sent before all of it succeeded.
    auto tokens = co_await load_fresh_token_set(account, secrets);
    // There are two layers here: a failed Result ends the send, while a successful one holding no
    // token set leaves token and aliases empty and the send goes on.
    if (!tokens) co_return fail(std::move(tokens).error());
    std::optional<std::string> token;
    // The addresses besides its own that the account may send from: those of
    // the token set in use, the page's or the stored one.
    std::vector<std::string> aliases;
    if (*tokens) {
        token = std::move((*tokens)->access_token);
        aliases = std::move((*tokens)->aliases);
    }
    const auto cert = client_cert_for_account(account, secrets);
    auto built = build_mime_message(account, message, aliases);
    if (!built) co_return fail(std::move(built).error());

    // The same built->raw is used again for the Sent copy, so what is filed is the text that was
    // handed over for delivery.
    const SmtpDelivery delivery{token, cert, message, aliases, built->raw, std::move(before_final_dot)};
    if (auto r = co_await smtp_deliver(account, delivery); !r) co_return fail(std::move(r).error());
    log::debug(kTarget, "message delivered for account {}", account.id);

    SendResult result{built->message_id, std::nullopt, std::nullopt};
    // With skip_sent set, no reply reference and no draft there is nothing to file, and no IMAP
    // connection is opened.
    if (!skip_sent || reply_ref || draft_uid) {
        co_await file_after_delivery(account, secrets, built->raw, reply_ref, draft_uid, draft_folder, skip_sent,
                                     result);
    }
    co_return result;
}

}  // namespace halvrin::mail
