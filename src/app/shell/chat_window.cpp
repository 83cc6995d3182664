/*
 * Builds the bundled chat page's address from a base domain and an optional tenant, keeps one
 * window on it, and decides whether a call comes from that page. open_chat_window has
 * build_chat_url validate both values, then compares the result with what an existing window shows
 * and either raises that window or closes and recreates it. check_chat_caller works independently,
 * judging only the window label, frame and address that the caller carries.
 */
#include "app/shell/chat_window.hpp"

#include "app/shell/windows.hpp"
#include "core/hosts/hosts.hpp"
#include "core/url/url.hpp"
#include "framework/bridge.hpp"

#include <fmt/format.h>

namespace halvrin::app::shell {

namespace {

constexpr std::string_view kNotChatWindow = "Tresor nur fuer das Chat-Fenster";
constexpr std::string_view kNotBundledClient = "Tresor nur fuer den gebuendelten Chat-Client";

// The value of the first pair named `key` in the URL's query.
std::optional<std::string> first_query_value(const Result<url::Url>& address, std::string_view key) {
    // An unparsable address counts as having no such key. Against an address from build_chat_url,
    // which has a base, same_chat_target then reports a different target.
    if (!address) return std::nullopt;
    for (auto& [name, value] : address->query_pairs()) {
        if (name == key) return std::move(value);
    }
    return std::nullopt;
}

const url::Url& app_origin() {
    // The bundled address is relative ("chat/index.html?base=…"), so it needs this base to parse.
    // The result is dereferenced directly, so kAppOrigin has to be a parsable URL.
    static const url::Url base = *url::Url::parse(fmt::format("{}/", fw::kAppOrigin));
    return base;
}

// Whether the address is one of the bundled pages'.
bool is_bundled_page(std::string_view address) {
    // The engine reports addresses serialised: white space or a control
    // character means the text is not one.
    for (char c : address) {
        // Where char is signed, a byte from 0x80 up would be negative and wrongly match the <=
        // 0x20 test without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    auto url = url::Url::parse(address);
    if (!url || url->has_credentials()) return false;
    auto host = url->host_str();
    if (!host) return false;
    const std::string scheme(fw::kAppScheme);
    if (url->scheme() == scheme) return *host == "localhost";
    if (url->scheme() == "https" || url->scheme() == "http") return *host == scheme + ".localhost" && !url->port();
    return false;
}

}  // namespace

Result<std::string> build_chat_url(std::string_view base_domain, const std::optional<std::string>& tenant) {
    auto base = hosts::validate_base_domain(base_domain);
    if (!base) return fail(std::move(base).error());
    std::string_view trimmed = tenant ? hosts::trim_white_space(*tenant) : std::string_view();
    // An absent tenant and one of white space alone both mean no tenant. The values are inserted
    // without escaping, which relies on the validators' output fitting a query.
    if (trimmed.empty()) return fmt::format("chat/index.html?base={}", *base);
    auto label = hosts::validate_app_host(trimmed);
    if (!label) return fail(fmt::format("ungueltiger Mandant: {}", trimmed));
    return fmt::format("chat/index.html?base={}&tenant={}", *base, *label);
}

bool same_chat_target(std::string_view current_url, std::string_view chat_address) {
    const auto current = url::Url::parse(current_url);
    const auto wanted = url::Url::parse(chat_address, app_origin());
    for (std::string_view key : {std::string_view("base"), std::string_view("tenant")}) {
        if (first_query_value(current, key) != first_query_value(wanted, key)) return false;
    }
    return true;
}

Status open_chat_window(fw::AppHandle& app, std::string_view base_domain, const std::optional<std::string>& tenant) {
    // Validation comes before any window call, so a rejected base or tenant leaves an open chat
    // window untouched.
    auto address = build_chat_url(base_domain, tenant);
    if (!address) return fail(std::move(address).error());
    if (app.has_window(kChatWindowLabel)) {
        auto shown = app.window_url(kChatWindowLabel);
        // If the window's address cannot be read, the window is treated as showing another target
        // and is replaced.
        if (shown && same_chat_target(*shown, *address)) {
            if (auto s = app.show_window(kChatWindowLabel); !s) return s;
            if (auto s = app.unminimize_window(kChatWindowLabel); !s) return s;
            return app.focus_window(kChatWindowLabel);
        }
        if (auto s = app.close_window(kChatWindowLabel); !s) return s;
    }
    auto spec = centred_window(std::string(kChatWindowLabel), std::move(address).value(), std::string(kChatWindowTitle),
                               1100, 760, 640, 480);
    if (auto s = app.create_window(spec); !s) return s;
    return app.focus_window(kChatWindowLabel);
}

Status check_chat_caller(const fw::Caller& caller) {
    if (caller.window != kChatWindowLabel) return fail(std::string(kNotChatWindow));
    // A frame inside the chat page (an embedded remote document) is not the
    // bundled client, whatever the window.
    if (!caller.main_frame || !is_bundled_page(caller.url)) return fail(std::string(kNotBundledClient));
    return {};
}

}  // namespace halvrin::app::shell
