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

// {"messageId":…,"sentUid":n|null,"sentFolder":…|null}
std::string serialize_send_result(const SendResult& r);

// Every failed step before the server's 250 to the final "." ends the send
// with its text (token, build, certificate, TLS, "smtp ..." texts, "no
// recipients", "invalid recipient address: {}"; see smtp_deliver, also for
// kSmtpDeliveryUnconfirmed and `before_final_dot`). Nothing is sent before
// the credentials and the message are ready, and nothing is filed unless the
// delivery succeeded.
rt::Task<Result<SendResult>> send_outgoing_message(const AccountConfig& account, const MailSecrets& secrets,
                                                   const OutgoingMessage& message,
                                                   const std::optional<ReplyRef>& reply_ref,
                                                   std::optional<std::uint32_t> draft_uid,
                                                   const std::optional<std::string>& draft_folder, bool skip_sent,
                                                   BeforeFinalDot before_final_dot = {});

}  // namespace halvrin::mail
