#include "secrets/chat_vault.hpp"

#include "core/hosts/hosts.hpp"
#include "core/text/ascii.hpp"
#include "core/text/text.hpp"
#include "secrets/services.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace halvrin::secrets {
namespace {

constexpr std::string_view kNotChatWindow = "Tresor nur fuer das Chat-Fenster";
constexpr std::string_view kNotBundledClient = "Tresor nur fuer den gebuendelten Chat-Client";
constexpr std::string_view kBadEntryName = "ungueltiger Tresor-Eintrag";
constexpr std::string_view kValueTooLarge = "Tresor-Wert zu gross";
constexpr std::string_view kNotBase64 = "Tresor-Wert ist kein Base64";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Scheme, host and explicit port of an absolute URL as a web engine reports
// it (already serialised). Anything out of the ordinary (user info, white
// space, backslashes, percent escapes or non-ASCII in the host, a bad port)
// gives nullopt, which the caller check treats as a foreign page.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint32_t> port;  // none when absent or the scheme's default
};

std::optional<Origin> parse_origin(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '\\') return std::nullopt;
    }
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    Origin o;
    o.scheme = ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
    if (authority.front() == '[') return std::nullopt;  // IP literal: never one of ours
    std::string_view host = authority;
    std::string_view port;
    if (std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        port = authority.substr(pc + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return std::nullopt;
    const bool special = o.scheme == "http" || o.scheme == "https";
    o.host = special ? ascii_lower(host) : std::string(host);
    if (!port.empty()) {
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
        const bool is_default = (o.scheme == "http" && n == 80) || (o.scheme == "https" && n == 443);
        if (!is_default) o.port = n;
    }
    return o;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return text::make_valid_utf8(out);
}

// The query of a URL or of a relative address: after the first "?", up to "#".
std::optional<std::string_view> query_of(std::string_view url) {
    std::string_view before_fragment = url.substr(0, url.find('#'));
    std::size_t q = before_fragment.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return before_fragment.substr(q + 1);
}

// The value of the first pair named `key`, decoded; nullopt when there is none.
std::optional<std::string> first_query_value(std::optional<std::string_view> query, std::string_view key) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string name = form_decode(pair.substr(0, eq));
            if (name == key) return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace

Status check_vault_caller(const VaultCaller& caller) {
    if (caller.window != kChatWindowLabel) return fail(std::string(kNotChatWindow));
    if (!caller.url) return fail(caller.url.error());
    // A frame inside the chat page (an embedded remote document) is not the
    // bundled client, whatever the window.
    if (!caller.main_frame || caller.page_scheme.empty()) return fail(std::string(kNotBundledClient));
    auto origin = parse_origin(caller.url.value());
    if (origin) {
        const std::string scheme = ascii_lower(caller.page_scheme);
        if (origin->scheme == scheme && origin->host == "localhost") return {};
        if ((origin->scheme == "https" || origin->scheme == "http") && origin->host == scheme + ".localhost" &&
            !origin->port)
            return {};
    }
    return fail(std::string(kNotBundledClient));
}

Result<std::string> check_vault_entry_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return fail(std::string(kBadEntryName));
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return fail(std::string(kBadEntryName));
    return name;
}

bool is_canonical_base64(std::string_view v) {
    if (v.size() % 4 != 0) return false;
    std::size_t pad = 0;
    if (!v.empty() && v.back() == '=') pad = (v.size() >= 2 && v[v.size() - 2] == '=') ? 2 : 1;
    const std::size_t data = v.size() - pad;
    for (std::size_t i = 0; i < data; ++i)
        if (text::base64_digit_value(v[i]) < 0) return false;
    // The last symbol before the padding carries bits beyond the data; they must be zero.
    if (pad == 1 && (text::base64_digit_value(v[data - 1]) & 0x3) != 0) return false;
    if (pad == 2 && (text::base64_digit_value(v[data - 1]) & 0xF) != 0) return false;
    return true;
}

Result<nlohmann::json> chat_vault_get(const VaultCaller& caller, const std::string& name) {
    if (auto c = check_vault_caller(caller); !c) return fail(c.error());
    auto n = check_vault_entry_name(name);
    if (!n) return fail(std::move(n).error());
    auto v = chat_vault_keyring_get(*n);
    if (!v) return fail(std::move(v).error());
    if (!v->has_value()) return nlohmann::json(nullptr);
    return nlohmann::json(std::move(**v));
}

Result<nlohmann::json> chat_vault_set(const VaultCaller& caller, const std::string& name, const std::string& value) {
    if (auto c = check_vault_caller(caller); !c) return fail(c.error());
    auto n = check_vault_entry_name(name);
    if (!n) return fail(std::move(n).error());
    if (value.size() > kVaultValueMaxBytes) return fail(std::string(kValueTooLarge));
    if (!is_canonical_base64(value)) return fail(std::string(kNotBase64));
    if (auto s = chat_vault_keyring_set(*n, value); !s) return fail(s.error());
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> chat_vault_delete(const VaultCaller& caller, const std::string& name) {
    if (auto c = check_vault_caller(caller); !c) return fail(c.error());
    auto n = check_vault_entry_name(name);
    if (!n) return fail(std::move(n).error());
    if (auto s = chat_vault_keyring_delete(*n); !s) return fail(s.error());
    return nlohmann::json(nullptr);
}

// --- the chat window -------------------------------------------------------------

Result<std::string> build_chat_url(std::string_view base_domain, const std::optional<std::string>& tenant) {
    auto base = hosts::validate_base_domain(base_domain);
    if (!base) return fail(std::move(base).error());
    std::string_view trimmed = tenant ? hosts::trim_white_space(*tenant) : std::string_view();
    if (trimmed.empty()) return fmt::format("chat/index.html?base={}", *base);
    auto label = hosts::validate_app_host(trimmed);
    if (!label) return fail(fmt::format("ungueltiger Mandant: {}", trimmed));
    return fmt::format("chat/index.html?base={}&tenant={}", *base, *label);
}

bool same_chat_target(std::string_view current_url, std::string_view chat_address) {
    auto current = query_of(current_url);
    auto wanted = query_of(chat_address);
    for (std::string_view key : {std::string_view("base"), std::string_view("tenant")})
        if (first_query_value(current, key) != first_query_value(wanted, key)) return false;
    return true;
}

Result<nlohmann::json> open_chat_window(ChatWindowOps& windows, std::string_view base_domain,
                                        const std::optional<std::string>& tenant) {
    auto address = build_chat_url(base_domain, tenant);
    if (!address) return fail(std::move(address).error());
    if (windows.exists(kChatWindowLabel)) {
        auto url = windows.current_url(kChatWindowLabel);
        if (url && same_chat_target(*url, *address)) {
            if (auto s = windows.show(kChatWindowLabel); !s) return fail(s.error());
            if (auto s = windows.unminimize(kChatWindowLabel); !s) return fail(s.error());
            if (auto s = windows.set_focus(kChatWindowLabel); !s) return fail(s.error());
            return nlohmann::json(nullptr);
        }
        if (auto s = windows.destroy(kChatWindowLabel); !s) return fail(s.error());
    }
    ChatWindowSettings settings;
    settings.address = std::move(address).value();
    if (auto s = windows.build(settings); !s) return fail(s.error());
    if (auto s = windows.set_focus(kChatWindowLabel); !s) return fail(s.error());
    return nlohmann::json(nullptr);
}

}  // namespace halvrin::secrets
