/*
 * Turns links and command-line arguments into actions of the running program. handle_deep_link is
 * the common end point: listener URLs and a second process's arguments are routed into it, and it
 * tries the OAuth redirect, then the secure browser, then a view or entity link, which it emits to
 * the pages as JSON. Secure-browser switches skip that route and open the window directly. Refused
 * addresses are logged and go no further.
 */
#include "app/shell/deep_link.hpp"

#include "app/shell/secure_browser.hpp"
#include "app/shell/windows.hpp"
#include "core/hosts/hosts.hpp"
#include "core/log.hpp"
#include "core/url/url.hpp"

#include <fmt/format.h>

namespace halvrin::app::shell {

namespace {

constexpr std::string_view kTarget = log::kAppTarget;

// Some("text") or None, as an optional value reads in the log.
std::string debug_form(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char c : *v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

std::string join_from(const std::vector<std::string_view>& parts, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

void open_secure_browser_from(fw::AppHandle& app, const std::optional<std::string>& url, std::string_view prefix) {
    auto s = open_secure_browser_window(app, hosts::default_base_domain(), url);
    if (!s) log::warn(kTarget, "{}: {}", prefix, s.error());
}

}  // namespace

nlohmann::ordered_json to_json(const DeepLinkPayload& p) {
    // An absent value becomes JSON null rather than a missing key, so readers can count on all
    // four keys.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["view"] = opt(p.view);
    j["entity_type"] = opt(p.entity_type);
    j["entity_id"] = opt(p.entity_id);
    j["raw"] = p.raw;
    return j;
}

std::string to_json_text(const DeepLinkPayload& payload) {
    // The replace handler puts U+FFFD in place of invalid UTF-8; the library's default would throw
    // here.
    return to_json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DeepLinkPayload> parse_deep_link(std::string_view link) {
    auto parsed = url::Url::parse(link);
    if (!parsed || parsed->scheme() != "halvrindorv") return std::nullopt;
    std::vector<std::string_view> segments;
    if (auto host = parsed->host_str(); host && !host->empty()) segments.push_back(*host);
    if (!parsed->has_opaque_path()) {
        for (const auto& s : parsed->path_segments()) {
            if (!s.empty()) segments.push_back(s);
        }
    }
    if (segments.empty()) return std::nullopt;
    DeepLinkPayload p;
    p.raw = std::string(link);
    if (segments[0] == "entity" && segments.size() >= 3) {
        p.entity_type = std::string(segments[1]);
        p.entity_id = join_from(segments, 2);
        return p;
    }
    p.view = std::string(segments[0]);
    if (segments.size() >= 3) {
        p.entity_type = std::string(segments[1]);
        p.entity_id = join_from(segments, 2);
    }
    return p;
}

SecureBrowserArg find_secure_browser_arg(const std::vector<std::string>& args) {
    constexpr std::string_view bare = "--secure-browser";
    constexpr std::string_view with_value = "--secure-browser=";
    for (const auto& a : args) {
        if (a == bare) return SecureBrowserArgPresent{};
        if (std::string_view(a).starts_with(with_value)) {
            // "--secure-browser=" with nothing after it ends up rejected as an empty address; it
            // is not the same as the bare switch.
            auto accepted = validate_target_url(std::string_view(a).substr(with_value.size()));
            if (!accepted) return SecureBrowserArgRejected{accepted.error()};
            return SecureBrowserArgPresent{std::move(*accepted)};
        }
    }
    return SecureBrowserArgAbsent{};
}

bool has_minimized_switch(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--minimized") return true;
    }
    return false;
}

void handle_deep_link(fw::AppHandle& app, std::string_view link) {
    // This test must come first: parse_deep_link would accept the redirect too and report it as a
    // view named "oauth".
    if (link.starts_with(kOAuthCallbackPrefix)) {
        // The framework's emission reports failures itself and never fails
        // towards the caller.
        app.emit("oauth-callback", std::string(link));
        return;
    }
    // A link that is not a secure-browser link falls through both tests below to parse_deep_link.
    // A refused one must stop here, or it would be emitted as the view "secure-browser".
    auto sb = parse_secure_browser_link(link);
    if (auto* refused = std::get_if<SecureBrowserRefused>(&sb)) {
        log::warn(kTarget, "deep-link secure-browser: Adresse abgelehnt: {}", refused->message);
        return;
    }
    if (auto* open = std::get_if<SecureBrowserOpen>(&sb)) {
        open_secure_browser_from(app, open->url, "deep-link secure-browser");
        return;
    }
    auto payload = parse_deep_link(link);
    if (!payload) {
        log::debug(kTarget, "deep-link: ignoriert (scheme/format): {}", link);
        return;
    }
    app.emit("deep-link", to_json(*payload));
    log::info(kTarget, "deep-link: view={} entity={}/{}", debug_form(payload->view), debug_form(payload->entity_type),
              debug_form(payload->entity_id));
}

// Handles the whole array or nothing: one element that is not a string or not a URL drops the
// others too, which is why links are collected before the first is handled. They are passed on in
// the parser's serialised form.
void handle_deep_link_urls(fw::AppHandle& app, const nlohmann::json& payload) {
    if (!payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& v : payload) {
        if (!v.is_string()) return;
        auto parsed = url::Url::parse(v.get<std::string>());
        if (!parsed) return;
        urls.push_back(parsed->href());
    }
    for (const auto& u : urls) handle_deep_link(app, u);
}

void handle_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, std::string_view) {
    auto sb = find_secure_browser_arg(args);
    if (auto* rejected = std::get_if<SecureBrowserArgRejected>(&sb)) {
        log::warn(kTarget, "second instance --secure-browser: Adresse abgelehnt: {}", rejected->message);
        // A refused address ends the second start here, without raising the main window.
        return;
    }
    if (auto* present = std::get_if<SecureBrowserArgPresent>(&sb)) {
        open_secure_browser_from(app, present->url, "second instance --secure-browser");
        return;
    }
    // Only the first link among the arguments is handled, and the main window is not raised on
    // this path.
    for (const auto& a : args) {
        if (std::string_view(a).starts_with(kDeepLinkPrefix)) {
            handle_deep_link(app, a);
            return;
        }
    }
    // A main window closed while minimize_to_tray was false is rebuilt, so a
    // second start always brings the program back.
    if (!app.has_window("main")) {
        if (!ensure_main_window(app)) return;
    }
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
}

}  // namespace halvrin::app::shell
