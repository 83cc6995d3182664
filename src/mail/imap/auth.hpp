// Capabilities (cached once per session) and SASL authentication with an
// initial response on the command line.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"

#include <string>
#include <string_view>

namespace halvrin::mail {

// Whether the server lists `name` (any letter case) in its CAPABILITY answer.
// The list is asked for once per session; "CAPABILITY failed: {}" leaves the
// cache empty so the next question asks again.
rt::Task<Result<bool>> imap_capability(ImapSession& s, std::string_view name);

// "{tag} AUTHENTICATE {mechanism} {initial response}"; a refusal is
// "IMAP {} auth failed: {}". Continuation requests on the way get an empty
// line.
rt::Task<Status> imap_authenticate(ImapSession& s, std::string_view mechanism, std::string_view initial_response);

// Base64 of "user=" user 0x01 "auth=Bearer " token 0x01 0x01.
std::string xoauth2_response(std::string_view user, std::string_view token);

// "=": an empty authorisation identity; the server takes the identity from
// the client certificate.
std::string sasl_external_response();

}  // namespace halvrin::mail
