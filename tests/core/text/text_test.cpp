#include "core/text/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace halvrin::text {
namespace {

struct Case {
    const char* name;
    std::function<std::string(std::string_view)> filter;
    std::string in;
    std::string out;
};

TEST(TextFilters, Table) {
    const std::string emoji3 = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82";
    const Case cases[] = {
        {"digits stop at a bracket", keep_ascii_digits, "12345)", "12345"},
        {"digits: leading space gives nothing", keep_ascii_digits, " 12", ""},
        {"digits: other Unicode digits stop", keep_ascii_digits, "1\xD9\xA3" "2", "1"},
        {"digits: empty", keep_ascii_digits, "", ""},
        {"controls: tab skipped, three kept", [](auto s) { return strip_control_chars(s, 3); }, "\tabcde", "abc"},
        {"controls: C1 removed, no-break space kept", [](auto s) { return strip_control_chars(s, 10); },
         "a\xC2\x85" "b\xC2\xA0" "c", "ab\xC2\xA0" "c"},
        {"controls: DEL and NUL removed", [](auto s) { return strip_control_chars(s, 10); },
         std::string("a\x7F" "b\0c", 5), "abc"},
        {"controls: format characters kept", [](auto s) { return strip_control_chars(s, 10); },
         "a\xE2\x80\x8B" "b\xEF\xBB\xBF", "a\xE2\x80\x8B" "b\xEF\xBB\xBF"},
        {"controls: n = 0", [](auto s) { return strip_control_chars(s, 0); }, "abc", ""},
        {"truncate: two of three emoji", [](auto s) { return truncate_chars(s, 2); }, emoji3,
         emoji3.substr(0, 8)},
        {"truncate: combining mark counts alone", [](auto s) { return truncate_chars(s, 1); }, "e\xCC\x81x", "e"},
        {"truncate: short text whole", [](auto s) { return truncate_chars(s, 80); }, "abc", "abc"},
        {"truncate: n = 0", [](auto s) { return truncate_chars(s, 0); }, "abc", ""},
        {"truncate: ill-formed byte is one character", [](auto s) { return truncate_chars(s, 2); },
         "\xFF" "ab", "\xEF\xBF\xBD" "a"},
        {"newlines: CR LF joins words", strip_newlines, "foo\r\nbar", "foobar"},
        {"newlines: tab and other controls stay", strip_newlines, "a\tb\x01\nc", "a\tb\x01" "c"},
        {"valid: unchanged", make_valid_utf8, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80"},
        {"valid: stray byte replaced", make_valid_utf8, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"valid: truncated sequence is one replacement", make_valid_utf8, "a\xE2\x82", "a\xEF\xBF\xBD"},
        {"valid: overlong form replaced byte by byte", make_valid_utf8, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid: encoded surrogate replaced", make_valid_utf8, "\xED\xA0\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Past a long ASCII run (read eight bytes at a time) the rules still hold.
        {"valid: bad byte after a long ASCII run", make_valid_utf8, "0123456789abcdefg\xFF" "h",
         "0123456789abcdefg\xEF\xBF\xBD" "h"},
        {"valid: bad byte inside the first eight", make_valid_utf8, "0123\xFF" "56789abcdef",
         "0123\xEF\xBF\xBD" "56789abcdef"},
        {"valid: sequence split across the eight-byte step", make_valid_utf8, "0123456\xC3\xBC" "89abcdef",
         "0123456\xC3\xBC" "89abcdef"},
        {"valid: truncated sequence at the end of a long run", make_valid_utf8, "0123456789abcdef\xE2\x82",
         "0123456789abcdef\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.filter(c.in), c.out) << c.name;
        EXPECT_TRUE(is_valid_utf8(c.filter(c.in))) << c.name;
    }
}

// Checked character by character from the start, with no skipping.
bool valid_one_by_one(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = decode_utf8(s, i);
        if (!c.valid) return false;
        i += c.len;
    }
    return true;
}

// The quick check skips ASCII a word at a time before and after every other
// character; whatever the bytes and wherever they fall against the words, it
// says what the plain character-by-character check says.
TEST(Utf8, QuickCheckAgreesWithCheckingEveryCharacter) {
    const std::string pad = "0123456789abcdef";
    const auto both = [&](const std::string& bytes) {
        for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13}}) {
            const std::string s = pad.substr(0, at) + bytes + pad.substr(at);
            ASSERT_EQ(is_valid_utf8(s), valid_one_by_one(s)) << testing::PrintToString(s);
            const std::string twice = s + bytes + "xyz" + bytes;
            ASSERT_EQ(is_valid_utf8(twice), valid_one_by_one(twice)) << testing::PrintToString(twice);
        }
    };
    for (int a = 0x80; a < 0x100; ++a) {
        for (int b = 0; b < 0x100; ++b) both({static_cast<char>(a), static_cast<char>(b)});
    }
    const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    for (int a = 0xE0; a < 0x100; ++a) {
        for (int b : edges) {
            for (int c : edges) {
                both({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                for (int d : edges)
                    both({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
            }
        }
    }
    EXPECT_TRUE(is_valid_utf8("f\xC3\xBCr alle \xF0\x9F\x93\x88 und mehr als acht Zeichen \xE2\x80\x93 ende"));
    EXPECT_FALSE(is_valid_utf8("f\xC3\xBCr alle \xF0\x9F\x93\x88 und mehr als acht Zeichen \xED\xA0\x80 ende"));
}

}  // namespace
}  // namespace halvrin::text
