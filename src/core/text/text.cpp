/*
 * Filters, validates, trims and converts UTF-8 text. Two readers share ICU's U8_NEXT:
 * for_each_char walks a whole string for the filters, and decode_utf8 reads a single character for
 * validation and trimming. Both report ill-formed input as U+FFFD along with the bytes it took, so
 * a caller can step over it. The filters build new strings, whereas the trim functions return
 * views into the caller's storage and are valid only as long as that is. percent_decode alone
 * works on plain bytes and may produce ill-formed text.
 */
#include "core/text/text.hpp"

#include "core/text/ascii.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace halvrin::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls f(code_point, bytes) for each character; an ill-formed subpart is
// handed over as U+FFFD. f returns false to stop.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < len) {
        const std::int32_t start = i;
        UChar32 c;
        // Moves i past the character or ill-formed subpart, at least one byte, and makes c
        // negative for the latter. The bytes E2 82 41 give one U+FFFD for E2 82, then "A".
        U8_NEXT(p, i, len, c);
        const bool bad = c < 0;
        if (!f(bad ? kReplacement : static_cast<char32_t>(c), bad,
               s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))) {
            return;
        }
    }
}


// Well-formed characters are copied as their original bytes; only bad ones are encoded anew.
void append_char(std::string& out, char32_t, bool bad, std::string_view bytes) {
    if (bad) {
        append_utf8(out, kReplacement);
    } else {
        out.append(bytes);
    }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string keep_ascii_digits(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return std::string(s.substr(0, n));
}

std::string strip_control_chars(std::string_view s, std::size_t n) {
    std::string out;
    // The callback counts after appending, so without this test n == 0 would still let one
    // character through.
    if (n == 0) return out;
    std::size_t kept = 0;
    for_each_char(s, [&](char32_t c, bool bad, std::string_view bytes) {
        // A dropped character does not count towards n: "a", TAB, "b", "c" with n = 2 gives "ab".
        if (is_control(c)) return true;
        append_char(out, c, bad, bytes);
        return ++kept < n;
    });
    return out;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
    std::string out;
    if (n == 0) return out;
    std::size_t taken = 0;
    for_each_char(s, [&](char32_t c, bool bad, std::string_view bytes) {
        append_char(out, c, bad, bytes);
        // Counts code points, neither bytes nor visible glyphs: "né!" with n = 2 keeps three
        // bytes, while a separate combining accent uses up a place of its own.
        return ++taken < n;
    });
    return out;
}

std::string strip_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c, bool bad, std::string_view bytes) {
        if (c != U'\n' && c != U'\r') append_char(out, c, bad, bytes);
        return true;
    });
    return out;
}

std::string make_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A lone bad byte grows from one byte to the three of U+FFFD, so the spare 8 cover four of
    // them before the string must reallocate.
    out.reserve(s.size() + 8);
    for_each_char(s, [&](char32_t c, bool bad, std::string_view bytes) {
        append_char(out, c, bad, bytes);
        return true;
    });
    return out;
}

bool is_valid_utf8(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (;;) {
        // Most text is ASCII: skip it eight bytes at a time, again after
        // every other character.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // Tests the top bit of all eight bytes at once, which is set in every non-ASCII byte,
            // so byte order does not matter. The memcpy avoids an unaligned read.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
        // Also the exit for empty input, and it guarantees i < n for the decode below.
        if (i == n) return true;
        const auto c = decode_utf8(s, i);
        if (!c.valid) return false;
        i += c.len;
    }
}

DecodedChar decode_utf8(std::string_view s, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    // U8_NEXT reads at most four bytes; the index stays within int32 range.
    const auto len = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - pos, 4));
    p += pos;
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // i counts from pos, so here it is the length of the ill-formed subpart, and a caller that
    // adds it always advances.
    if (c < 0) return {kReplacement, static_cast<std::size_t>(i), false};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside s, so a trailing "%4" is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit_value(static_cast<unsigned char>(s[i + 1]));
            const int lo = hex_digit_value(static_cast<unsigned char>(s[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Together with the loop's own step this passes the whole escape, so output is
                // never decoded again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    // Zero-width characters such as U+200B and U+FEFF are not in this set, so trimming keeps them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Length in bytes of the White_Space character at `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t pos) noexcept {
    // pos must be below s.size(). A result of 0 is what ends the trimming loop.
    const auto d = decode_utf8(s, pos);
    return (d.valid && is_white_space(d.cp)) ? d.len : 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t n = white_space_at(s, pos);
        if (n == 0) break;
        pos += n;
    }
    return s.substr(pos);
}

std::string_view trim_white_space_end(std::string_view s) noexcept {
    // ASCII at the end decides by itself.
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
        // Most strings return here without a scan. The loop goes on only past ASCII white space
        // and stops at a non-ASCII byte.
        if (!is_white_space(static_cast<unsigned char>(s.back()))) return s;
        s.remove_suffix(1);
    }
    if (s.empty()) return s;
    // Otherwise scan forward (ill-formed UTF-8 cannot be read reliably
    // backwards) and remember where the last character that is no white
    // space ended.
    std::size_t pos = 0, end = 0;
    while (pos < s.size()) {
        const auto d = decode_utf8(s, pos);
        pos += d.len;
        // For "a" followed by U+00A0, end becomes 1 after "a" and stays there while pos reaches 3,
        // leaving "a". If all is white space, end stays 0 and the result is empty.
        if (!(d.valid && is_white_space(d.cp))) end = pos;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) noexcept { return trim_white_space_end(trim_white_space_start(s)); }

// c is not checked, so callers must pass a scalar value. Each trailing byte carries six bits:
// U+20AC splits into 2, 2 and 2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lower_case(std::string_view s) {
    std::string out;
    // The text passes through UTF-16, where ICU maps it as a whole because some mappings depend on
    // neighbouring letters. The length can change: U+0130 takes two bytes and becomes "i" plus
    // U+0307, three bytes. The root locale keeps the result independent of the user's language
    // settings.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace halvrin::text
