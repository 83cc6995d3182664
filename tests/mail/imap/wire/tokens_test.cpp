/*
 * Checks the low-level pieces of IMAP text handling: splitting a line into tokens, finding a
 * literal's length, reading and writing UID sets, quoting strings, white space and number helpers,
 * and modified UTF-7 mailbox names. Most tests are tables of input and exact result, with
 * malformed input next to the valid forms. Where two functions are inverses, as with UID sets and
 * mailbox names, the tests also run one on the other's output. No test depends on another.
 */
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace halvrin::mail;
using Strings = std::vector<std::string>;
using Uids = std::vector<std::uint32_t>;

TEST(SplitImapTokens, Table) {
    // A quote opens a quoted token just at the token's start: ab"c stays one plain token. A
    // closing quote ends the token even without white space, so "x"yz gives x and yz. A missing
    // closing quote takes the rest of the line, and a lone backslash at the end is dropped.
    const struct {
        std::string in;
        Strings out;
    } cases[] = {
        {R"("/" INBOX)", {"/", "INBOX"}},
        {"NIL Sent", {"NIL", "Sent"}},
        {R"("a\"b")", {"a\"b"}},
        {R"("a\\b")", {"a\\b"}},
        {R"("")", {""}},
        {R"("open to the end)", {"open to the end"}},
        {R"(ab"c d)", {"ab\"c", "d"}},
        {R"("x"yz)", {"x", "yz"}},
        {R"("trail\)", {"trail"}},
        {"", {}},
        {" \t \r\n ", {}},
        {"a\u00A0b", {"a", "b"}},
        {"a\u3000b\u2028c", {"a", "b", "c"}},
        {"(\\HasNoChildren)", {"(\\HasNoChildren)"}},
        {"Gr\xC3\xBC\xC3\x9F" "e x", {"Gr\xC3\xBC\xC3\x9F" "e", "x"}},
        {"bad\xFF byte", {"bad\xFF", "byte"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_imap_tokens(c.in), c.out) << c.in;
}

TEST(LiteralLength, Table) {
    // The literal must close the line, white space aside: {5} followed by more text is none, and
    // {1}{2} yields 2. A plus after the digits marks a literal sent without waiting for the server
    // and does not change the length. One above the 64-bit maximum gives no value and does not
    // wrap.
    const struct {
        std::string line;
        std::optional<std::uint64_t> out;
    } cases[] = {
        {"* 1 FETCH (BODY[] {1234}", 1234},
        {"A1 APPEND x {12+}", 12},
        {"* 1 FETCH (BODY[] {7} ", 7},
        {"* 1 FETCH (BODY[] {7}\t\u00A0", 7},
        {"{0}", 0},
        {"{+5}", 5},
        {"{18446744073709551615}", 18446744073709551615ull},
        {"{18446744073709551616}", std::nullopt},
        {"x {}", std::nullopt},
        {"x { 12}", std::nullopt},
        {"x {1a}", std::nullopt},
        {"x {-3}", std::nullopt},
        {"x {+}", std::nullopt},
        {"x {++}", std::nullopt},
        {"x {5} more", std::nullopt},
        {"x 5}", std::nullopt},
        {"", std::nullopt},
        {"}", std::nullopt},
        {"{1}{2}", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(literal_length(c.line), c.out) << c.line;
}

TEST(ParseUidSet, Table) {
    // Items are read one by one, and an unreadable one is skipped without losing its neighbours:
    // 4,x,6 gives 4 and 6. Order and duplicates are kept, a reversed range such as 9:8 counts
    // upwards, and an open range with * adds nothing.
    const struct {
        std::string in;
        Uids out;
    } cases[] = {
        {"1:3,7,9:8", {1, 2, 3, 7, 8, 9}},
        {"3,1,3", {3, 1, 3}},
        {"5:*", {}},
        {"*", {}},
        {"4,x,6", {4, 6}},
        {" 4,5", {5}},
        {"0", {0}},
        {"", {}},
        {",,", {}},
        {"7,", {7}},
        {"1:2:3", {}},
        {"4294967294:4294967295", {4294967294u, 4294967295u}},
        {"4294967296", {}},
        {"+2", {2}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uid_set(c.in), c.out) << c.in;
}

TEST(ParseUidSet, RangeAndWholeSetAreBounded) {
    EXPECT_EQ(parse_uid_set("1:100000").size(), 100000u);
    EXPECT_TRUE(parse_uid_set("1:100001").empty());
    // A reversed range falls under the same width bound; the single UID after it is still read.
    EXPECT_EQ(parse_uid_set("100001:1,5"), Uids{5});
    // This range holds 4294967296 values, a count that wraps to 0 in 32 bits, so the width has to
    // be checked in a wider type.
    EXPECT_TRUE(parse_uid_set("0:4294967295").empty());

    // Eleven maximal ranges would expand past the whole-set bound: the
    // eleventh adds nothing, a later single UID still fits only while room is left.
    std::string many;
    for (int i = 0; i < 11; ++i) many += "1:100000,";
    many += "42";
    const auto uids = parse_uid_set(many);
    EXPECT_EQ(uids.size(), kMaxUidSetSize);
    // Had 42 been accepted it would be the last element; 100000, the end of a range, shows that
    // the set was already full.
    EXPECT_EQ(uids.back(), 100000u);
}

TEST(FormatUidSet, Table) {
    // The input is sorted and freed of duplicates before runs are joined: 5,3,4,9,9,10,12 becomes
    // 3:5,9:10,12. The case with 4294967295 and 0 guards the wrap at the top, where adding one to
    // the largest UID gives 0 and could seem to continue the run.
    const struct {
        Uids in;
        std::string out;
    } cases[] = {
        {{5, 3, 4, 9, 9, 10, 12}, "3:5,9:10,12"},
        {{}, ""},
        {{1, 3}, "1,3"},
        {{4294967295u}, "4294967295"},
        {{4294967294u, 4294967295u, 0}, "0,4294967294:4294967295"},
        {{7, 7, 7}, "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_uid_set(c.in), c.out);
}

TEST(FormatUidSet, RoundTripsThroughParse) {
    // The list is ascending and without duplicates because formatting keeps neither the order nor
    // the repeats of its input.
    const Uids uids{1, 2, 3, 10, 11, 40, 1000, 1001, 1002, 99999};
    EXPECT_EQ(parse_uid_set(format_uid_set(uids)), uids);
}

TEST(ImapQuote, QuotesAndEscapes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Sent", "\"Sent\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"Entw\xC3\xBC" "rfe", "\"Entw\xC3\xBC" "rfe\""},
        {"", "\"\""},
        {"\\\"", R"("\\\"")"},
    };
    for (const auto& c : cases) {
        const auto r = imap_quote(c.in);
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(*r, c.out);
    }
}

TEST(ImapQuote, RefusesControlCharacters) {
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal, it would
    // end after the "a".
    for (const std::string& bad : {std::string("a\r\nA2 DELETE INBOX"), std::string("a\nb"), std::string("a\rb"),
                                  std::string("a\0b", 3), std::string("tab\there"), std::string("del\x7F")}) {
        const auto r = imap_quote(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "invalid character in IMAP string");
    }
}

TEST(WhiteSpace, TrimAndFirstLine) {
    EXPECT_EQ(trim_white_space("\u00A0 x y \u3000"), "x y");
    EXPECT_EQ(trim_white_space_end("x\xC2"), "x\xC2");  // cut sequence is not space
    EXPECT_EQ(first_line("a\r\nb"), "a");
    EXPECT_EQ(first_line("a\nb"), "a");
    // Just one CR directly before the LF belongs to the line break; the CR before that stays in
    // the line.
    EXPECT_EQ(first_line("a\r\r\nb"), "a\r");
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_line("no break"), "no break");
}

TEST(WhiteSpace, SplitOnEveryWhiteSpaceCharacter) {
    using Pieces = std::vector<std::string_view>;
    const struct {
        std::string text;
        Pieces out;
    } cases[] = {
        {"", {}},
        {"  \t\r\n", {}},
        {"1 2\t3\v4\f5\r6\n7", {"1", "2", "3", "4", "5", "6", "7"}},
        {"\x1f" "1\x1f", {"\x1f" "1\x1f"}},  // a control character that is no white space
        {"a\u00A0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
        {"a\xC2 b\xA0" "c", {"a\xC2", "b\xA0" "c"}},  // ill-formed bytes are no white space
        {"\u00E9t\u00E9 x", {"\u00E9t\u00E9", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.out) << c.text;
}

TEST(UnsignedDecimal, Table) {
    // One leading plus is accepted; white space, a second plus, a minus and trailing characters
    // are not. The 32-bit reader refuses 4294967296 instead of cutting it to 0.
    EXPECT_EQ(parse_u32("+7"), 7u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    for (const char* bad : {"", "+", "-1", "1 ", " 1", "++1", "1.0", "0x1"})
        EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
}

TEST(ModifiedUtf7, KnownForms) {
    // Worked example: ü is U+00FC, in UTF-16 the bytes 00 FC. Cut into groups of six bits and
    // padded with zeros, they give 0, 15 and 48, written A, P and w, so the run is &APw-. The
    // envelope lies above U+FFFF and travels as the surrogate pair D83D DCE7, and a comma takes
    // the place of the slash in the Base64 alphabet.
    const struct {
        std::string utf8, mutf7;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Entw\xC3\xBC" "rfe", "Entw&APw-rfe"},
        {"Gel\xC3\xB6schte Elemente", "Gel&APY-schte Elemente"},
        {"A&B", "A&-B"},
        {"\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xF0\x9F\x93\xA7 Post", "&2D3c5w- Post"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mutf7_encode(c.utf8), c.mutf7) << c.utf8;
        EXPECT_EQ(mutf7_decode(c.mutf7), c.utf8) << c.mutf7;
    }
}

TEST(ModifiedUtf7, ControlCharactersNeverTravelBare) {
    const std::string encoded = mutf7_encode("a\r\nb");
    // A bare CR or LF in a mailbox name would end the command line early, so both have to be
    // inside an encoded run.
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(mutf7_decode(encoded), "a\r\nb");
}

TEST(ModifiedUtf7, RejectsMalformed) {
    // The near misses matter here: &APx- has nonzero bits in the padding where &APw- has zeros,
    // &2D0- ends after a high surrogate, and &3CA- holds a low surrogate alone.
    for (const char* bad : {"&", "&APw", "&A-", "&APx-", "&2D0-", "&3CA-", "caf\xC3\xA9", "&AP*-", "&AGEAYg-x\x01"})
        EXPECT_EQ(mutf7_decode(bad), std::nullopt) << bad;
}

TEST(ModifiedUtf7, DisplayNameDecodesWhatIsModifiedUtf7Only) {
    const struct {
        std::string listed, shown;
    } cases[] = {
        {"Entw&APw-rfe", "Entw\xC3\xBC" "rfe"},
        {"INBOX", "INBOX"},
        {"A&-B", "A&B"},
        {"R&D", "R&D"},                             // a bare "&": not modified UTF-7
        {"Gel\xC3\xB6scht", "Gel\xC3\xB6scht"},  // raw UTF-8
        {"&APw", "&APw"},
    };
    // A name that does not decode is shown exactly as listed, so R&D and the unfinished &APw
    // survive unchanged.
    for (const auto& c : cases) EXPECT_EQ(mailbox_display_name(c.listed), c.shown) << c.listed;
}
