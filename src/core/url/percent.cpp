/*
 * Escapes bytes by table lookup, and reads and writes form-encoded query strings. The 256-entry
 * tables are built at compile time, the larger ones by adding characters to a smaller one, and
 * set_of picks the table for an EncodeSet. The form set contains '&', '=', '+' and '%', so the
 * form parser can split a serialised string first and decode the pieces afterwards.
 */
#include "core/url/percent.hpp"

#include "core/text/ascii.hpp"
#include "core/text/text.hpp"

#include <array>
#include <cstdint>

namespace halvrin::url {
namespace {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet with(ByteSet set, std::string_view extra) {
    // Without the cast, bytes from 0x80 up would give a wrong index where char is signed.
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr ByteSet make_c0_control() {
    ByteSet set{};
    for (int b = 0; b < 0x20; ++b) set[static_cast<std::size_t>(b)] = true;
    for (int b = 0x7F; b < 0x100; ++b) set[static_cast<std::size_t>(b)] = true;
    return set;
}

constexpr ByteSet kC0Control = make_c0_control();
constexpr ByteSet kFragment = with(kC0Control, " \"<>`");
constexpr ByteSet kQuery = with(kC0Control, " \"#<>");
constexpr ByteSet kSpecialQuery = with(kQuery, "'");
constexpr ByteSet kPath = with(kQuery, "?^`{}");
constexpr ByteSet kUserinfo = with(kPath, "/:;=@[\\]|");
// This is the smallest set with '%'. The ones above leave "%41" alone, so text that is already
// escaped is not escaped twice; from here on it becomes "%2541".
constexpr ByteSet kComponent = with(kUserinfo, "$%&+,");
constexpr ByteSet kFormUrlencoded = with(kComponent, "!'()~");

const ByteSet& set_of(EncodeSet set) noexcept {
    switch (set) {
        case EncodeSet::c0_control: return kC0Control;
        case EncodeSet::fragment: return kFragment;
        case EncodeSet::query: return kQuery;
        case EncodeSet::special_query: return kSpecialQuery;
        case EncodeSet::path: return kPath;
        case EncodeSet::userinfo: return kUserinfo;
        case EncodeSet::component: return kComponent;
        case EncodeSet::form_urlencoded: return kFormUrlencoded;
    }
    // Reached only by a value outside the enum, which then gets the largest set.
    return kFormUrlencoded;
}

std::string plus_to_space(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '+') c = ' ';
    return out;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept { return set_of(set)[byte]; }

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const ByteSet& bytes = set_of(set);
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Tested before the table, because the form set contains the space and would write "%20".
        // A real '+' is in that set too and becomes "%2B", so the two stay distinct.
        if (space_as_plus && b == ' ') {
            out.push_back('+');
        } else if (bytes[b]) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text, set, space_as_plus);
    return out;
}

std::string utf8_lossy(std::string_view bytes) { return text::make_valid_utf8(bytes); }

QueryPairs parse_form_urlencoded(std::string_view input) {
    QueryPairs pairs;
    for (;;) {
        const std::size_t amp = input.find('&');
        const std::string_view piece = input.substr(0, amp);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            // "a" and "a=" both give an empty value, and "a=b=c" gives "b=c".
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            // Plus signs are replaced before decoding, so "a+b%2Bc" gives "a b+c". The other order
            // would turn the escaped plus into a space as well.
            pairs.emplace_back(utf8_lossy(percent_decode(plus_to_space(name))),
                               utf8_lossy(percent_decode(plus_to_space(value))));
        }
        if (amp == std::string_view::npos) break;
        input.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string form_urlencode(std::string_view text) {
    return percent_encode(text, EncodeSet::form_urlencoded, true);
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        percent_encode_into(out, name, EncodeSet::form_urlencoded, true);
        out.push_back('=');
        percent_encode_into(out, value, EncodeSet::form_urlencoded, true);
    }
    return out;
}

}  // namespace halvrin::url
