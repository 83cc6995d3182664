// Minimal UTF-8 stepping for the text rules: decode one character, and make a
// byte string valid UTF-8 (invalid sequences become U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvrin::mail::utf8 {

struct Decoded {
    char32_t cp = 0;
    std::size_t len = 1;  // bytes consumed; 1 for an invalid byte
    bool valid = false;
};

// Decodes the character starting at `pos` (pos < text.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
inline Decoded decode(std::string_view text, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else return {0xFFFD, 1, false};
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= text.size()) return {0xFFFD, 1, false};
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
    return {cp, need + 1, true};
}

inline bool is_valid(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = decode(text, pos);
        if (!d.valid) return false;
        pos += d.len;
    }
    return true;
}

inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Valid UTF-8 copy of the bytes: each invalid byte becomes U+FFFD.
inline std::string to_valid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto d = decode(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.len));
        else append(out, 0xFFFD);
        pos += d.len;
    }
    return out;
}

}  // namespace halvrin::mail::utf8
