// The executor's configuration from the environment and the text rules it
// shares with the actions: the on/off switch, host names, the dialog
// language, and the cut of refused input echoed in error texts.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::local_actions {

inline constexpr std::string_view kSwitchVariable = "HALVRIN_DORV_LOCAL_ACTIONS";
inline constexpr std::string_view kUrlHostsVariable = "HALVRIN_DORV_LOCAL_ACTIONS_URL_HOSTS";

// The variable's value, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// True exactly for "1", "on", "yes" and "true", after trimming Unicode white
// space and lower-casing ASCII letters. None is false.
bool parse_switch(const std::optional<std::string>& value);

// A host name trimmed, without trailing dots and with ASCII letters in lower
// case, accepted when it is 1 to 253 bytes of at least two labels (each 1 to
// 63 bytes of ASCII letters, digits and "-", not beginning or ending with
// "-") whose last label is not all digits. Error: "ungueltiger Hostname: {}"
// with the input as passed, cut to 80 characters.
Result<std::string> normalize_host(std::string_view host);

// The comma-separated list: pieces that normalize_host accepts, sorted in
// byte order without duplicates. Refused pieces are dropped silently.
std::vector<std::string> parse_url_hosts(const std::optional<std::string>& value);

// The host is the domain or ends with "." and the domain (bytes as passed).
bool host_matches_domain(std::string_view host, std::string_view domain);

// Whether the page's language asks for the English dialog: "en", or "en-…"
// / "en_…", trimmed and in any ASCII case.
bool is_english(const std::optional<std::string>& lang);

// The text, or its first n characters followed by "…" when it has more.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

}  // namespace halvrin::local_actions
