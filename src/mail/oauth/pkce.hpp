// The values of one authorization-code sign-in with PKCE (S256) and the
// identity provider's authorization address built from them.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// Made fresh for every sign-in and never stored. Each text is Base64 with the
// URL-safe alphabet and no padding.
struct PkceSet {
    std::string verifier;   // 43 characters from 32 random bytes
    std::string challenge;  // 43 characters: SHA-256 of the verifier's text
    std::string state;      // 22 characters from 16 random bytes
};

// n bytes of the system's secure random source, Base64 URL-safe without
// padding. Error: "system RNG".
Result<std::string> random_base64url(std::size_t n);

// The S256 challenge of a verifier: SHA-256 of its ASCII text, encoded as above.
std::string pkce_challenge(std::string_view verifier);

// Verifier, challenge, then state. Error: "system RNG".
Result<PkceSet> generate_pkce();

// Every byte of the UTF-8 text except A-Z, a-z, 0-9, "-", ".", "_" and "~"
// as "%" and two upper-case hex digits (a space is "%20", never "+").
std::string percent_encode_component(std::string_view text);

// "{issuer}/protocol/openid-connect/auth?response_type=code&client_id=…
// &redirect_uri=…&scope=openid%20email%20offline_access&code_challenge=…
// &code_challenge_method=S256&state=…[&login_hint=…]": the issuer without its
// trailing "/" and not encoded, every value encoded as above; the hint only
// when something is left of it after trimming Unicode white space.
std::string authorization_url(std::string_view issuer, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state,
                              const std::optional<std::string>& login_hint);

// The issuer without any number of trailing "/".
std::string_view trim_issuer(std::string_view issuer);

}  // namespace halvrin::mail
