// Links of the scheme "halvrindorv", the start switches and second starts.
#pragma once

#include "framework/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvrin::app::shell {

inline constexpr std::string_view kOAuthCallbackPrefix = "halvrindorv://oauth/callback";
inline constexpr std::string_view kDeepLinkPrefix = "halvrindorv://";

struct DeepLinkPayload {
    std::optional<std::string> view;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::string raw;
};
// Keys in the order view, entity_type, entity_id, raw; absent values null.
std::string to_json_text(const DeepLinkPayload& payload);
nlohmann::ordered_json to_json(const DeepLinkPayload& payload);

// A view or entity link, or nothing.
std::optional<DeepLinkPayload> parse_deep_link(std::string_view link);

struct SecureBrowserArgAbsent {};
struct SecureBrowserArgPresent {
    std::optional<std::string> url;
};
struct SecureBrowserArgRejected {
    std::string message;
};
using SecureBrowserArg = std::variant<SecureBrowserArgAbsent, SecureBrowserArgPresent, SecureBrowserArgRejected>;

// "--secure-browser" alone, or "--secure-browser=<address>"; the first
// matching argument decides.
SecureBrowserArg find_secure_browser_arg(const std::vector<std::string>& args);

// True when one of the arguments is exactly "--minimized".
bool has_minimized_switch(const std::vector<std::string>& args);

// Every route of a link ends here: the OAuth redirect, a secure-browser link,
// a view or entity link. Main thread.
void handle_deep_link(fw::AppHandle& app, std::string_view link);
// The listener of "deep-link://new-url": a JSON array of URLs.
void handle_deep_link_urls(fw::AppHandle& app, const nlohmann::json& payload);
// The single-instance callback: the second process's arguments (program path
// first) and its working directory (unused).
void handle_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, std::string_view cwd);

}  // namespace halvrin::app::shell
