// Turning a composed message into the bytes of an Internet message (RFC 5322
// with MIME) with its Message-ID. GMime writes the part tree (content types
// with their parameters, dispositions, boundaries, transfer encodings) and
// encodes and folds header text; the message header block, its order and
// values and the Date form are ours.
#pragma once

#include "core/result.hpp"
#include "mail/model/account.hpp"
#include "mail/model/outgoing.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

struct MimeMessage {
    std::string message_id;  // in angle brackets
    std::string raw;         // CRLF line ends: header section, empty line, body
};

// Errors: "attachment {}: invalid base64: {}" (file name, decoder's text),
// "invalid address in {}: {}" (header name, the address escaped) for a
// To, Cc or Reply-To entry that is not a bare address, "mime build: {}".
// `aliases` are the other addresses the account may send from (see
// envelope_sender).
Result<MimeMessage> build_mime_message(const AccountConfig& account, const OutgoingMessage& message,
                                       std::span<const std::string> aliases = {});
// The same with the clock reading given (the Date header).
Result<MimeMessage> build_mime_message_at(const AccountConfig& account, const OutgoingMessage& message,
                                          std::chrono::system_clock::time_point now,
                                          std::span<const std::string> aliases = {});

// The id the message goes out with, exactly as its Message-ID header will
// carry it: the message's own `message_id` when it is usable, else a fresh
// one (message_id_domain). Building a message whose `message_id` is this
// text keeps it unchanged, so every attempt to send it carries the same id.
std::string outgoing_message_id(const AccountConfig& account, const OutgoingMessage& message);

// A fresh id "<{nanoseconds since 1970}.{16 hex digits}@{domain}>"; the
// domain is the part of the address after its first at sign (up to a second
// one), "localhost" without any.
std::string message_id_domain(std::string_view address);

// Each entry with every "<" and ">" removed at both ends.
std::vector<std::string> strip_reference_brackets(const std::vector<std::string>& entries);

// "Thu, 1 Jan 1970 00:00:00 +0000".
std::string format_mail_date(std::chrono::system_clock::time_point t);

}  // namespace halvrin::mail
