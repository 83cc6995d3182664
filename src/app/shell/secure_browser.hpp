// The secure browser: an outside address shown inside the portal's
// secure-browser page, in the app window "app-secure-browser".
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvrin::app::shell {

inline constexpr std::string_view kSecureBrowserLabel = "app-secure-browser";
inline constexpr std::size_t kMaxTargetUrlBytes = 2048;

// Trimmed, 1 to 2048 bytes of printable ASCII without spaces, http:// or
// https:// (any case) with a non-empty authority without "@". Returns the
// trimmed text in its own letter case, or the German message.
Result<std::string> validate_target_url(std::string_view text);

// "https://dorv.{domain}/#/secure-browser/?client=desktop" and, with an
// address, "&url=" and the address percent-encoded byte by byte.
Result<std::string> build_secure_browser_url(std::string_view base_domain, const std::optional<std::string>& target);

// What a "halvrindorv://secure-browser…" link asks for.
struct NotSecureBrowserLink {};
struct SecureBrowserOpen {
    std::optional<std::string> url;  // the accepted address, if any
};
struct SecureBrowserRefused {
    std::string message;
};
using SecureBrowserLink = std::variant<NotSecureBrowserLink, SecureBrowserOpen, SecureBrowserRefused>;

SecureBrowserLink parse_secure_browser_link(std::string_view link);

// Opens the secure browser at the portal URL, or shows it (moving it to the
// new portal URL only when an address is given). Any thread.
Status open_secure_browser_window(fw::AppHandle& app, std::string_view base_domain,
                                  const std::optional<std::string>& target);

}  // namespace halvrin::app::shell
