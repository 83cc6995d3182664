#include "core/text/text.hpp"

#include <unicode/utf8.h>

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
        U8_NEXT(p, i, len, c);
        const bool bad = c < 0;
        if (!f(bad ? kReplacement : static_cast<char32_t>(c), bad,
               s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))) {
            return;
        }
    }
}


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
    if (n == 0) return out;
    std::size_t kept = 0;
    for_each_char(s, [&](char32_t c, bool bad, std::string_view bytes) {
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
    out.reserve(s.size() + 8);
    for_each_char(s, [&](char32_t c, bool bad, std::string_view bytes) {
        append_char(out, c, bad, bytes);
        return true;
    });
    return out;
}

bool is_valid_utf8(std::string_view s) {
    // Most text is ASCII: skip it eight bytes at a time.
    std::size_t ascii = 0;
    while (ascii + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + ascii, 8);
        if (word & 0x8080808080808080ull) break;
        ascii += 8;
    }
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii == s.size()) return true;
    s.remove_prefix(ascii);
    bool ok = true;
    for_each_char(s, [&](char32_t, bool bad, std::string_view) {
        ok = !bad;
        return ok;
    });
    return ok;
}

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

}  // namespace halvrin::text
