// Delivering one outgoing message: MIME build, one SMTP dialogue (STARTTLS or
// TLS from the first byte; XOAUTH2 or EXTERNAL), then over a fresh IMAP
// session the Sent copy, the answered/forwarded flag and the draft removal.
// Delivery decides the outcome: once the server accepted the message every
// failure of the IMAP follow-up is only a warning.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/connect.hpp"
#include "mail/model/account.hpp"
#include "mail/model/outgoing.hpp"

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
// recipients", "invalid recipient address: {}").
//
// A connection lost (or a silent server) after the final "." was written and
// before the reply arrived gives kSmtpDeliveryUnconfirmed followed by the
// reader's text: the server may have taken the message, so a retry should
// look for the Sent copy (or the Message-ID) before it sends again.
rt::Task<Result<SendResult>> send_outgoing_message(const AccountConfig& account, const MailSecrets& secrets,
                                                   const OutgoingMessage& message,
                                                   const std::optional<ReplyRef>& reply_ref,
                                                   std::optional<std::uint32_t> draft_uid,
                                                   const std::optional<std::string>& draft_folder, bool skip_sent);

inline constexpr std::string_view kSmtpDeliveryUnconfirmed = "smtp delivery unconfirmed: ";
bool smtp_delivery_unconfirmed(std::string_view error);


// How long the final reply after the message data may take.
inline constexpr std::chrono::seconds kSmtpDataTimeout{300};

}  // namespace halvrin::mail
