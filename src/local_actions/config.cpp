/*
 * Reads settings from environment text and holds the small text rules built on them. Values are
 * trimmed and lower-cased before they are compared, and a value that is unset or unusable falls
 * back to off or to nothing. Host names all pass through `normalize_host`, so the list holds one
 * spelling of each.
 */
#include "local_actions/config.hpp"

#include "core/hosts/hosts.hpp"
#include "core/text/text.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace halvrin::local_actions {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Counts characters, not bytes, so that the limit in `truncate_with_ellipsis` uses the same unit
// as the cut itself.
std::size_t count_chars(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0, n = 0;
    while (i < s.size()) {
        UChar32 c;
        // Each ill-formed subpart counts as one character, as truncate_chars reads it.
        U8_NEXT_OR_FFFD(p, i, s.size(), c);
        (void)c;
        ++n;
    }
    return n;
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool parse_switch(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string v = ascii_lower(hosts::trim_white_space(*value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

Result<std::string> normalize_host(std::string_view host) {
    // The base-domain rule is this rule without the last one: a name that
    // ends in a numeric label is an address, not a host name.
    auto normal = hosts::validate_base_domain(host);
    bool ok = normal.ok();
    if (ok) {
        const std::string& n = *normal;
        const std::string_view last = std::string_view(n).substr(n.rfind('.') + 1);
        ok = std::any_of(last.begin(), last.end(), [](char c) { return c < '0' || c > '9'; });
    }
    if (!ok) return fail(fmt::format("ungueltiger Hostname: {}", truncate_with_ellipsis(host, 80)));
    return std::move(normal).value();
}

std::vector<std::string> parse_url_hosts(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    const std::string_view all = value ? std::string_view(*value) : std::string_view();
    std::size_t start = 0;
    // For "a.de,,b.de", 10 bytes long, `start` runs 0, 5, 6, 11: two hosts and an empty piece that
    // is skipped. The last piece has no comma, so `comma` becomes the size and the next `start`
    // lies past the end.
    while (start <= all.size()) {
        const std::size_t comma = std::min(all.find(',', start), all.size());
        const std::string_view piece = all.substr(start, comma - start);
        if (!hosts::trim_white_space(piece).empty()) {
            if (auto h = normalize_host(piece)) out.push_back(std::move(h).value());
        }
        start = comma + 1;
    }
    // `unique` drops only neighbours that are equal, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    // The dot test keeps "xa.de" from matching "a.de", while "shop.a.de" passes. The size test
    // comes first because the index would otherwise wrap below zero.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_english(const std::optional<std::string>& lang) {
    if (!lang) return false;
    const std::string v = ascii_lower(hosts::trim_white_space(*lang));
    return v == "en" || (v.size() >= 3 && (v.starts_with("en-") || v.starts_with("en_")));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
    if (count_chars(text) <= n) return std::string(text);
    // The ellipsis comes on top of the limit, so a cut text has n + 1 characters.
    return text::truncate_chars(text, n) + "\u2026";
}

}  // namespace halvrin::local_actions
