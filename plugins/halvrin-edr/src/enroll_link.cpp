/*
 * Turns an invitation, taken from a JSON record or from a link, into an EnrollRequest and judges
 * it. parse_enroll_link cuts the query into pieces, decodes their values and then runs
 * validate_enroll_request itself, whereas read_enroll_request only reads the fields, so its caller
 * has to validate. The address check compares bytes; the tests for white space, control characters
 * and the length of the device name walk code points through each_code_point.
 */
#include "plugins/halvrin-edr/src/enroll_link.hpp"

#include "core/hosts/hosts.hpp"
#include "core/text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace halvrin::edr {

namespace {

using json::Presence;
using json::read_into;

// Same order as the fields in kRequestSpec, which looks keys up through request_index; keep the
// two lists in step.
constexpr std::string_view kRequestKeys[] = {"mdmUrl", "edrUrl", "token", "deviceName"};
std::size_t request_index(std::string_view key) { return json::key_index(kRequestKeys, key); }

using ER = EnrollRequest;
const json::RecordSpec<ER, 4> kRequestSpec{
    "EnrollRequest",
    request_index,
    {{
        {"mdmUrl", Presence::required, read_into<&ER::mdm_url, json::read_string>},
        {"edrUrl", Presence::required, read_into<&ER::edr_url, json::read_string>},
        {"token", Presence::required, read_into<&ER::token, json::read_string>},
        {"deviceName", Presence::defaulted, read_into<&ER::device_name, json::read_optional_string>},
    }}};

// Calls fn for each code point; ill-formed sequences give a negative value.
template <class F>
void each_code_point(std::string_view s, F&& fn) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past at least one byte even when the sequence is ill-formed, so the loop
        // always ends.
        U8_NEXT(p, i, n, c);
        if (!fn(c)) return;
    }
}

bool has_white_space(std::string_view s) {
    bool found = false;
    each_code_point(s, [&](UChar32 c) {
        // An ill-formed sequence arrives as a negative c and does not count as white space.
        // Returning false at the first hit stops the walk before a later character could overwrite
        // found.
        found = c >= 0 && u_isUWhiteSpace(c);
        return !found;
    });
    return found;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    each_code_point(s, [&](UChar32) {
        ++n;
        return true;
    });
    return n;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" a space, "%XX" its byte; the result must be UTF-8.
Result<std::string> decode_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the value: in "a%4" the sign is at 1 and 1 + 2 reaches
            // the size 3, so it fails, while "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= v.size()) return fail(std::string(kBadEncoding));
            const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
            if (hi < 0 || lo < 0) return fail(std::string(kBadEncoding));
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked on the finished string because one character may be spread over several escapes:
    // "%C3%A4" is valid only once both bytes are in place.
    if (!text::is_valid_utf8(out)) return fail(std::string(kBadEncoding));
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string mdm_address_message() { return "MDM-Adresse muss https://*." + std::string(kMakerDomains[0]) + " sein"; }
std::string edr_address_message() { return "EDR-Adresse muss https://*." + std::string(kMakerDomains[0]) + " sein"; }

Result<EnrollRequest> read_enroll_request(json::Cursor& c) { return json::read_record(c, kRequestSpec); }

bool is_maker_https_url(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (address.substr(0, scheme.size()) != scheme) return false;
    std::string_view authority = address.substr(scheme.size());
    // Without a "/", "?" or "#" the search gives npos and the whole rest is kept; the port search
    // below relies on npos in the same way.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority.substr(0, authority.rfind(':'));
    if (host.empty()) return false;
    for (std::string_view domain : kMakerDomains) {
        // The dot makes the match end at a label boundary: in "mdm.halvrin.example" (19 bytes,
        // domain 15) index 3 is a dot, while "xhalvrin.example" has an x at index 0 and fails. The
        // size test refuses the bare domain and keeps the index from wrapping below zero.
        if (host.size() > domain.size() && ends_with(host, domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

bool contains_control_char(std::string_view text) {
    bool found = false;
    each_code_point(text, [&](UChar32 c) {
        found = (c >= 0 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f);
        return !found;
    });
    return found;
}

Status validate_enroll_request(const EnrollRequest& r) {
    if (!is_maker_https_url(r.mdm_url)) return fail(mdm_address_message());
    if (!is_maker_https_url(r.edr_url)) return fail(edr_address_message());
    const std::string_view token = hosts::trim_white_space(r.token);
    if (token.size() < 16 || token.size() > 512 || has_white_space(token)) return fail(std::string(kBadToken));
    if (r.device_name && (code_points(*r.device_name) > 128 || contains_control_char(*r.device_name)))
        return fail(std::string(kBadDeviceName));
    return {};
}

Result<EnrollRequest> parse_enroll_link(std::string_view link) {
    if (link.size() < kLinkPrefix.size() || link.substr(0, kLinkPrefix.size()) != kLinkPrefix)
        return fail(std::string(kNotAnInvitation));
    EnrollRequest r;
    std::string_view rest = link.substr(kLinkPrefix.size());
    for (;;) {
        // Splitting comes before decoding, so "%26" inside a value becomes a "&" without ending
        // the piece. Only the first "=" separates, hence "token=ab=cd" has the value "ab=cd". The
        // key is compared undecoded, and a piece without "=" has an empty value.
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        auto value = decode_value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!value) return fail(std::move(value).error());
        if (key == "mdm") {
            r.mdm_url = std::move(*value);
        } else if (key == "edr") {
            r.edr_url = std::move(*value);
        } else if (key == "token") {
            r.token = std::move(*value);
        } else if (key == "name") {
            // "name=" stores an empty name, which passes the check; a link without the key leaves
            // device_name unset.
            r.device_name = std::move(*value);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    // A key the link lacks is caught here: a missing address is still the empty string and fails
    // the scheme test, a missing token is shorter than 16 bytes.
    if (auto ok = validate_enroll_request(r); !ok) return fail(std::move(ok).error());
    return r;
}

}  // namespace halvrin::edr
