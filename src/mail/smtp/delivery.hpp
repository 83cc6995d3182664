// Delivering one built message over SMTP: STARTTLS or TLS from the first
// byte, EHLO, XOAUTH2 or EXTERNAL, MAIL FROM, RCPT TO for every recipient,
// DATA with the transparency rule, ".", QUIT. Credentials and the message's
// bytes come from the caller (the send routine of the mail commands, which
// gets them first and files the message afterwards).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"
#include "mail/model/outgoing.hpp"
#include "mail/tls/tls_config.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvrin::mail {

// Runs once the message's text has gone out and before its final "." is
// sent: from the "." on, the server may take the message, whatever happens
// to the connection. A queued send records there that it may have been
// delivered. Its error ends the delivery before the "." (the server then
// drops the text).
using BeforeFinalDot = std::function<rt::Task<Status>()>;

// What one delivery needs besides the account: the access token (XOAUTH2;
// none for a client_cert account), the account's client certificate, the
// message as composed (its recipients, its `from` for the envelope sender),
// the other addresses the account may send from, the built bytes, and what
// to do before the final "." (nothing when empty).
struct SmtpDelivery {
    const std::optional<std::string>& token;
    const std::optional<ClientCertPem>& cert;
    const OutgoingMessage& message;
    std::span<const std::string> aliases;
    std::string_view raw;
    BeforeFinalDot before_final_dot = {};
};

// Every failed step before the server's 250 to the final "." ends the
// delivery with its text: "invalid recipient address: {}" (checked before
// anything is sent), the TLS set-up's and the connection's texts, the
// "smtp ..." texts, "no recipients", "OAuth2 auth requires an access token".
//
// A connection lost (or a silent server) once the final "." is being written
// and before the reply arrived gives kSmtpDeliveryUnconfirmed followed by
// the writer's or the reader's text: the server may have taken the message,
// so a retry should look for the Sent copy (or the Message-ID) before it
// sends again.
rt::Task<Status> smtp_deliver(const AccountConfig& account, const SmtpDelivery& delivery);

inline constexpr std::string_view kSmtpDeliveryUnconfirmed = "smtp delivery unconfirmed: ";
bool smtp_delivery_unconfirmed(std::string_view error);

// How long the final reply after the message data may take.
inline constexpr std::chrono::seconds kSmtpDataTimeout{300};

}  // namespace halvrin::mail
