/*
 * Normalises and checks host labels and base domains: input is trimmed and lower-cased first, then
 * tested label by label with is_label, and the normal form is returned. Error texts quote the
 * input as passed, not the normal form. default_base_domain puts an environment value through the
 * same check and falls back to the built-in domain.
 */
#include "core/hosts/hosts.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace halvrin::hosts {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace


Result<std::string> validate_app_host(std::string_view host) {
    std::string label = ascii_lower(trim_white_space(host));
    if (!is_label(label)) return fail(fmt::format("ungueltiger App-Host: {}", host));
    return label;
}

Result<std::string> validate_base_domain(std::string_view domain) {
    std::string_view trimmed = trim_white_space(domain);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    std::string normal = ascii_lower(trimmed);

    bool ok = normal.size() <= 253;
    std::size_t labels = 0;
    std::size_t start = 0;
    // An empty label, as in "a..b" or an empty input, fails is_label and ends the loop. A name
    // over 253 bytes never enters it.
    while (ok) {
        std::size_t dot = normal.find('.', start);
        std::string_view label = std::string_view(normal).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        ok = is_label(label);
        ++labels;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A last label that is a number (decimal, or hexadecimal after "0x")
    // makes a URL parser read the host as an IPv4 address ("a.8.89" is
    // 8.0.0.89 to it), so windows would open elsewhere or not at all.
    const std::string_view last = std::string_view(normal).substr(start);
    // The text is already lower-case, so "0X1F" is caught as "0x1f"; a bare "0x" counts as a
    // number too, while "1b" does not.
    const bool numeric_end =
        !last.empty() && (last.find_first_not_of("0123456789") == std::string_view::npos ||
                          (last.starts_with("0x") && last.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos));
    // A single label such as "localhost" passes the loop with labels at 1 and is refused here.
    if (!ok || labels < 2 || numeric_end) return fail(fmt::format("ungueltige Basis-Domain: {}", domain));
    return normal;
}

std::string default_base_domain() {
    if (const char* env = std::getenv("HALVRIN_DORV_BASE_DOMAIN")) {
        std::string_view v(env);
        const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
        const auto n = static_cast<std::int32_t>(v.size());
        // ICU indexes with 32-bit offsets, so a longer value is rejected before n is used.
        bool valid = v.size() < INT32_MAX;
        for (std::int32_t i = 0; valid && i < n;) {
            UChar32 c;
            // U8_NEXT moves i past one character and sets c negative on ill-formed bytes, which
            // ends the loop.
            U8_NEXT(p, i, n, c);
            valid = c >= 0;
        }
        if (valid) {
            if (auto d = validate_base_domain(v)) return std::move(d).value();
        }
    }
    return std::string(kBuiltInBaseDomain);
}

}  // namespace halvrin::hosts
