/*
 * Checks outside addresses and wraps them in the portal's secure-browser URL. validate_target_url
 * is the single rule for an acceptable address: command-line values, link parameters and the
 * target in build_secure_browser_url all pass through it. parse_secure_browser_link only
 * interprets a link; open_secure_browser_window does the opening, after validating the domain and
 * building and parsing the portal URL.
 */
#include "app/shell/secure_browser.hpp"

#include "app/shell/windows.hpp"
#include "core/hosts/hosts.hpp"
#include "core/text/ascii.hpp"
#include "core/text/text.hpp"
#include "core/url/url.hpp"

#include <fmt/format.h>

namespace halvrin::app::shell {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered, so prefix has to be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(s[i]) != prefix[i]) return false;
    }
    return true;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

Result<std::string> validate_target_url(std::string_view text) {
    auto t = hosts::trim_white_space(text);
    if (t.empty()) return fail("leere Adresse");
    if (t.size() > kMaxTargetUrlBytes) return fail(fmt::format("Adresse laenger als {} Zeichen", kMaxTargetUrlBytes));
    for (unsigned char c : t) {
        if (c < 33 || c > 126) return fail("Adresse enthaelt Leer-, Steuer- oder Nicht-ASCII-Zeichen");
    }
    std::size_t rest;
    if (starts_with_ci(t, "https://")) {
        rest = 8;
    } else if (starts_with_ci(t, "http://")) {
        rest = 7;
    } else {
        return fail("nur http(s)-Adressen");
    }
    auto after = t.substr(rest);
    auto authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.empty()) return fail("Adresse ohne Host");
    if (authority.find('@') != std::string_view::npos) return fail("Zugangsdaten in der Adresse sind nicht erlaubt");
    return std::string(t);
}

Result<std::string> build_secure_browser_url(std::string_view base_domain, const std::optional<std::string>& target) {
    auto refused = [&] { return fail(fmt::format("ungueltige Basis-Domain: {}", base_domain)); };
    auto d = hosts::trim_white_space(base_domain);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    if (d.empty()) return refused();
    std::string domain;
    domain.reserve(d.size());
    for (char c : d) domain.push_back(ascii_lower(c));
    // The length is checked after trimming and removing trailing dots, so at most 253 characters
    // remain. A name without an inner dot, such as "localhost", is refused.
    if (domain.size() >= 254 || domain.find('.') == std::string::npos) return refused();
    for (char c : domain) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return refused();
    }
    auto url = fmt::format("https://dorv.{}/#/{}/?client=desktop", domain, "secure-browser");
    if (target) {
        auto accepted = validate_target_url(*target);
        if (!accepted) return fail(accepted.error());
        url += "&url=";
        for (unsigned char c : *accepted) {
            if (unreserved(c)) {
                url.push_back(static_cast<char>(c));
            } else {
                url += fmt::format("%{:02X}", c);
            }
        }
    }
    return url;
}

// Works on the raw text instead of a URL parser. One slash after the prefix is optional, so
// "…secure-browser?url=" and "…secure-browser/?url=" are equal, while "…secure-browserx" is not
// such a link and is left to the other link routes.
SecureBrowserLink parse_secure_browser_link(std::string_view link) {
    constexpr std::string_view prefix = "halvrindorv://secure-browser";
    if (!link.starts_with(prefix)) return NotSecureBrowserLink{};
    auto rest = link.substr(prefix.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return SecureBrowserOpen{};
    if (rest.front() != '?') return NotSecureBrowserLink{};
    auto query = rest.substr(1);
    std::optional<std::string_view> value;
    // The first pair whose key is exactly "url" wins. A bare "url" without '=' counts as an empty
    // value, which is later refused as an empty address; a query without the key opens the browser
    // with no address.
    while (true) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        if (key == "url") {
            value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            break;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!value) return SecureBrowserOpen{};
    std::string decoded;
    for (std::size_t i = 0; i < value->size(); ++i) {
        char c = (*value)[i];
        // A '+' is kept as it stands; only percent escapes are decoded.
        if (c != '%') {
            decoded.push_back(c);
            continue;
        }
        // An escape needs two characters after the '%'. In "a%4" the '%' is at 1 and 1 + 2 reaches
        // the size 3, so the link is refused before reading past the end.
        if (i + 2 >= value->size()) return SecureBrowserRefused{"url-Parameter nicht dekodierbar"};
        int hi = text::hex_digit_value((*value)[i + 1]);
        int lo = text::hex_digit_value((*value)[i + 2]);
        if (hi < 0 || lo < 0) return SecureBrowserRefused{"url-Parameter nicht dekodierbar"};
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Escapes can yield arbitrary bytes, so the decoded text is checked as a whole, not escape by
    // escape.
    if (!text::is_valid_utf8(decoded)) return SecureBrowserRefused{"url-Parameter nicht dekodierbar"};
    auto accepted = validate_target_url(decoded);
    if (!accepted) return SecureBrowserRefused{accepted.error()};
    return SecureBrowserOpen{std::move(*accepted)};
}

Status open_secure_browser_window(fw::AppHandle& app, std::string_view base_domain,
                                  const std::optional<std::string>& target) {
    auto domain = hosts::validate_base_domain(base_domain);
    if (!domain) return fail(domain.error());
    auto portal = build_secure_browser_url(*domain, target);
    if (!portal) return fail(portal.error());
    auto parsed = url::Url::parse(*portal);
    if (!parsed) return fail(fmt::format("Sicherer Browser: {}", parsed.error()));
    // The flag follows the presence of a target: without one, a window that is already open keeps
    // its current page.
    return build_app_window(app, kSecureBrowserLabel, parsed->href(), "Sicherer Browser", target.has_value(),
                            std::nullopt);
}

}  // namespace halvrin::app::shell
