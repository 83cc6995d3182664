// Checks for the host labels and base domains from which the program builds
// the addresses of its windows (app windows, secure browser, chat window).
#pragma once

#include "core/result.hpp"
#include "core/text/text.hpp"

#include <string>
#include <string_view>

namespace halvrin::hosts {

// The deployment's base domain when HALVRIN_DORV_BASE_DOMAIN does not name a
// valid one.
inline constexpr std::string_view kBuiltInBaseDomain = "halvrin.example";

// s without Unicode White_Space characters at either end (the text toolkit's).
using text::trim_white_space;

// Trims Unicode white space at both ends and lower-cases ASCII letters; the
// result must be 1 to 63 bytes of ASCII letters, digits and "-", not starting
// or ending with "-". Error: "ungueltiger App-Host: {}" with the input as passed.
Result<std::string> validate_app_host(std::string_view host);

// Trims Unicode white space at both ends, removes every trailing ".", lower-cases
// ASCII letters; the result must be at most 253 bytes of at least two labels,
// each valid as above. Error: "ungueltige Basis-Domain: {}" with the input as passed.
Result<std::string> validate_base_domain(std::string_view domain);

// HALVRIN_DORV_BASE_DOMAIN normalised when it is set, valid UTF-8 and accepted
// by validate_base_domain; otherwise kBuiltInBaseDomain. Never fails.
std::string default_base_domain();

}  // namespace halvrin::hosts
