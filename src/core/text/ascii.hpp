// Digit values of ASCII characters, shared by the decoders (percent escapes,
// JSON escapes, encoded header words, Base64).
#pragma once

namespace halvrin::text {

// 0–15 for a hexadecimal digit in either case, else -1.
constexpr int hex_digit_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 0–63 for a character of the standard Base64 alphabet, else -1.
constexpr int base64_digit_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace halvrin::text
