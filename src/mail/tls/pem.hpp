// Reading PEM text section by section, the way the TLS set-up needs it: every
// section with its label, so callers can pick certificates and keys and skip
// the rest.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

struct PemSection {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    std::string der;    // the decoded body
};

// All sections in order. Text outside sections is ignored; a section with bad
// framing or Base64 fails with the PEM reader's description.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text);

// The reason text of the most recent OpenSSL error (or `fallback` when there
// is none); clears the thread's error queue.
std::string openssl_error_text(std::string_view fallback);

}  // namespace halvrin::mail
