// The one call of an account's token endpoint
// "{issuer}/protocol/openid-connect/token", and the claims read out of the
// tokens it hands back. The claims are read without checking a signature:
// the tokens arrive straight from the token endpoint over verified TLS.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::mail {

// Name and value pairs, sent in order as application/x-www-form-urlencoded.
using TokenForm = std::vector<std::pair<std::string, std::string>>;

// The two forms the program sends.
TokenForm authorization_code_form(std::string code, std::string redirect_uri, std::string client_id,
                                  std::string code_verifier);
TokenForm refresh_token_form(std::string refresh_token, std::string client_id);

struct TokenEndpointSettings {
    // For the whole exchange, connecting until the body is read.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    // The answer's body is read up to this many bytes.
    std::size_t max_body_bytes = 1024 * 1024;
    // PEM text of certificates trusted beside the system's roots. The program
    // leaves it empty; tests trust their own CA with it.
    std::string extra_ca_pem;
    // Unix seconds; unset means the system clock.
    std::uint64_t (*now)() = nullptr;
};

// The token endpoint's answer.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> id_token;
};

// A whole JSON text as a TokenResponse: keys not known ignored, a repeated
// key, a missing or null access_token, or a value of the wrong type (a
// fractional or negative expires_in) fail with the reader's text.
Result<TokenResponse> read_token_response(std::string_view body);

// The token endpoint of an issuer (trailing "/" removed), which must be an
// https address, or http to the local machine. Errors: "token request: {}".
Result<std::string> token_endpoint_url(std::string_view issuer);

// Posts the form and turns the answer into a TokenSet:
//   access_token, refresh_token (none when the answer has none: a renewal
//   keeps the earlier one itself), expires_at = now + expires_in (300 when
//   absent; saturating), email and aliases from the ID token's claims, else
//   from the access token's, issuer without trailing "/", client_id as given.
// Redirects are not followed.
// Errors:
//   "token request: {}"             the request was refused or not answered
//   "token endpoint HTTP {}: {}"    status outside 200-299 ("400 Bad Request"), whole body
//   "error decoding response body"  a success answer that is no TokenResponse
//   the HTTP client's text          a success answer whose body did not arrive whole
rt::Task<Result<TokenSet>> token_request(std::string issuer, std::string client_id, TokenForm form,
                                         TokenEndpointSettings settings = {});

// now + seconds, or the largest value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds);

// The current time in Unix seconds (0 for a clock before 1970).
std::uint64_t unix_now();

// The "email" claim of a JWT's payload when it is a JSON string, verbatim.
std::optional<std::string> jwt_email_claim(std::string_view token);

// The "mail_aliases" claim: a string split at ",", or the string elements of
// an array; each trimmed of Unicode white space and lower-cased (full Unicode
// mapping), kept when it holds "@", no white space, no "<" or ">", and is not
// a repeat. None when there is no such claim of string or array type.
std::optional<std::vector<std::string>> jwt_mail_aliases(std::string_view token);

}  // namespace halvrin::mail
