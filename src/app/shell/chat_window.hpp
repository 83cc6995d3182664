// The chat window "chat": the bundled chat page for one (base domain,
// tenant), and the check that a call comes from that window showing that
// page (the chat vault's commands answer no one else).
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::app::shell {

inline constexpr std::string_view kChatWindowLabel = "chat";
inline constexpr std::string_view kChatWindowTitle = "Halvrin Chat";

// "chat/index.html?base={}" or "chat/index.html?base={}&tenant={}" with the
// normalised values, or the rejection text ("ungueltige Basis-Domain: …",
// "ungueltiger Mandant: …").
Result<std::string> build_chat_url(std::string_view base_domain, const std::optional<std::string>& tenant);

// Whether the window at `current_url` shows the same base and tenant as
// `chat_address`: the first "base" and "tenant" pairs of the two queries,
// read as the URL standard reads a form-encoded query; everything else of
// the addresses is ignored.
bool same_chat_target(std::string_view current_url, std::string_view chat_address);

// Brings the chat window for (base domain, tenant) to the front, replacing a
// chat window that shows another target. Errors: the rejection texts above
// and the framework's window errors.
Status open_chat_window(fw::AppHandle& app, std::string_view base_domain, const std::optional<std::string>& tenant);

// Nothing, or the refusal of a caller that is not the chat window's bundled
// page: "Tresor nur fuer das Chat-Fenster" for another window,
// "Tresor nur fuer den gebuendelten Chat-Client" for a frame inside the page
// or any address but the bundled pages' ("{app scheme}://localhost" with any
// port, or http/https on host "{app scheme}.localhost" without an explicit
// port; no user information).
Status check_chat_caller(const fw::Caller& caller);

}  // namespace halvrin::app::shell
