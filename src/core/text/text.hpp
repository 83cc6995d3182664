// Small text filters shared by several subsystems. They work on Unicode
// scalar values, never on bytes, so their output is always valid UTF-8: an
// ill-formed sequence in the input is read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvrin::text {

// The leading run of ASCII digits "0"-"9" (other Unicode digits stop it).
std::string keep_ascii_digits(std::string_view s);

// At most n characters of s that are not control characters (U+0000-U+001F,
// U+007F-U+009F); characters after the n-th kept one are not looked at.
std::string strip_control_chars(std::string_view s, std::size_t n);

// The first n characters (Unicode scalar values) of s.
std::string truncate_chars(std::string_view s, std::size_t n);

// s without LF and CR; every other character, TAB included, stays.
std::string strip_newlines(std::string_view s);

// --- UTF-8 -------------------------------------------------------------------
// One repair rule for the whole program: each maximal ill-formed subpart of
// the input (the longest prefix of a well-formed sequence that is not
// completed, or else one byte) counts as one U+FFFD. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.

// One character of s at byte `pos` (pos < s.size()).
struct DecodedChar {
    char32_t cp = 0xFFFD;  // U+FFFD when ill-formed
    std::size_t len = 1;   // bytes taken: the character's, or its ill-formed subpart's
    bool valid = false;
};
DecodedChar decode_utf8(std::string_view s, std::size_t pos) noexcept;

// s with every ill-formed UTF-8 sequence replaced by U+FFFD (each maximal
// ill-formed subpart counts once). Valid input comes back unchanged.
std::string make_valid_utf8(std::string_view s);

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// --- Percent escapes -----------------------------------------------------------

// Turns every "%" followed by two hex digits (either case) into its byte; any
// other "%" stays as it is. Never fails; the result is bytes, not necessarily
// valid UTF-8.
std::string percent_decode(std::string_view s);

// --- White space ---------------------------------------------------------------

// Whether c has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// s without White_Space characters at the start, the end, or both. An
// ill-formed sequence is never white space, so it stays.
std::string_view trim_white_space_start(std::string_view s) noexcept;
std::string_view trim_white_space_end(std::string_view s) noexcept;
std::string_view trim_white_space(std::string_view s) noexcept;

// The full Unicode lower-case mapping of UTF-8 text, without locale
// tailoring (final sigma included); ill-formed bytes become U+FFFD.
std::string lower_case(std::string_view s);

}  // namespace halvrin::text
