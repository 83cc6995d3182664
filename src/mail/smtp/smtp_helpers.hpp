// The small pieces of an SMTP delivery that need no connection: the reply
// record, the client name, the reply check, the envelope sender, the address
// check and the DATA transparency rule.
#pragma once

#include "core/result.hpp"
#include "mail/model/account.hpp"
#include "mail/model/outgoing.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvrin::mail {

// One complete server reply: the code of its last line and every line in
// full (code included, CR and LF removed), each followed by LF.
struct SmtpReply {
    std::uint16_t code = 0;
    std::string text;
};

// The name EHLO announces: "halvrin-dorv-app".
std::string smtp_client_name();

// Nothing when the reply carries exactly the expected code, else
// "smtp {label}: expected {expected}, got {reply text trimmed}".
Status smtp_expect_code(std::uint16_t expected, SmtpReply reply, std::string_view label);

// Whether text is a bare address that can stand in angle brackets on an SMTP
// command line or in a header: it holds an at sign and no white space, no
// control character (C0, DEL, C1), no ",", "<" or ">".
bool is_bare_address(std::string_view text);

// The message's `from` (trimmed) when it is a bare address that is the
// account's `email` or one of its aliases (ASCII case-insensitive), else the
// account's `email`: a message never goes out under an address the account
// does not own. The view points into the message or the account.
std::string_view envelope_sender(const AccountConfig& account, const OutgoingMessage& message,
                                 std::span<const std::string> aliases = {});

// Every line break as CR LF: a CR or an LF that is not part of a CR LF pair
// becomes one. A lone CR or LF ends a line for some mail servers and not for
// others, which lets text smuggle an SMTP command past the end of the data.
std::string crlf_line_ends(std::string_view text);

// The data with crlf_line_ends applied, then a "." at the start of the data
// or right after CR LF doubled; CR LF is appended unless the data already
// ends with it. The final "." is not added.
std::string smtp_dot_stuff(std::string_view data);

// A text as error messages show it: in double quotes, with "\"", "\\",
// "\t", "\0" (and CR, LF as "\r", "\n") escaped and any other non-printable
// character as \u{hex}; printable characters, non-ASCII ones included, stand
// as they are.
std::string smtp_quote_line(std::string_view line);

}  // namespace halvrin::mail
