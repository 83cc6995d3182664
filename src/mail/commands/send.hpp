// Sending one outgoing message: the account's credentials, the MIME build,
// the SMTP delivery (src/mail/smtp), then over a fresh IMAP session the Sent
// copy, the answered/forwarded flag and the draft removal. Delivery decides
// the outcome: once the server accepted the message every failure of the
// IMAP follow-up is only a warning.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"
#include "mail/model/outgoing.hpp"
#include "mail/smtp/delivery.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

struct SendResult {
    std::string message_id;                  // "messageId"
    std::optional<std::uint32_t> sent_uid;   // "sentUid"
    std::optional<std::string> sent_folder;  // "sentFolder"

    bool operator==(const SendResult&) const = default;
};

// Every failed step before the server's 250 to the final "." ends the send
// with its text (token, build, certificate, TLS, "smtp ..." texts, "no
// recipients", "invalid recipient address: {}"; see smtp_deliver, also for
// kSmtpDeliveryUnconfirmed). Nothing is sent before the credentials and the
// message are ready, and nothing is filed unless the delivery succeeded.
rt::Task<Result<SendResult>> send_outgoing_message(const AccountConfig& account, const MailSecrets& secrets,
                                                   const OutgoingMessage& message,
                                                   const std::optional<ReplyRef>& reply_ref,
                                                   std::optional<std::uint32_t> draft_uid,
                                                   const std::optional<std::string>& draft_folder, bool skip_sent);

// The folder of a special use ("sent", "drafts") by one LIST: the first
// listed folder with that special use, else the first whose name as people
// read it equals `fallback` in ASCII case-insensitive comparison, else
// `fallback` itself. The name is the server's, exactly as listed.
// "LIST failed: {}" and the exchange's errors.
rt::Task<Result<std::string>> special_folder(ImapSession& s, std::string_view use, std::string_view fallback);

}  // namespace halvrin::mail
