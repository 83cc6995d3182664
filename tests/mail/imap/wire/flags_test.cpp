/*
 * Checks the flag side of the IMAP layer in both directions: flag lists read into MessageFlags
 * plus left-over keywords, and internal flag names turned back into their IMAP spelling. It also
 * pins which names count as valid flags and how a FETCH line becomes a FlagUpdate. The tables
 * state expected flags as words through a small helper, and a failing row prints its input.
 */
#include "mail/imap/wire/flags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <string>
#include <vector>

using namespace halvrin::mail;
using Strings = std::vector<std::string>;

namespace {

// Flags by name: "seen flagged" sets those two.
MessageFlags flags(std::string_view names) {
    MessageFlags f;
    std::string all(names);
    // For "seen flagged" the first pass takes 0 to 4 and moves pos to 5; the second finds no
    // space, ends at 12 and leaves pos at 13, which stops the loop. A word that matches no name is
    // skipped without an error.
    for (std::size_t pos = 0; pos < all.size();) {
        auto end = all.find(' ', pos);
        // Without this, end + 1 would wrap from npos to 0 and the loop would start over for ever.
        if (end == std::string::npos) end = all.size();
        const std::string n = all.substr(pos, end - pos);
        if (n == "seen") f.seen = true;
        if (n == "flagged") f.flagged = true;
        if (n == "answered") f.answered = true;
        if (n == "forwarded") f.forwarded = true;
        if (n == "draft") f.draft = true;
        if (n == "deleted") f.deleted = true;
        pos = end + 1;
    }
    return f;
}

}  // namespace

// $Forwarded is reported twice, as a flag and as a keyword in the spelling received, while \Recent
// appears in neither. Repeated keywords are kept, and unknown backslash names such as \Seenx land
// among the keywords. U+00A0 separates words like a space.
TEST(ParseFlags, Table) {
    const struct {
        std::string list;
        MessageFlags flags;
        Strings keywords;
    } cases[] = {
        {R"(\Seen \Flagged $Forwarded Work)", flags("seen flagged forwarded"), {"$Forwarded", "Work"}},
        {R"(\SEEN)", flags("seen"), {}},
        {R"(\Recent)", {}, {}},
        {"", {}, {}},
        {"$MDNSent NonJunk", {}, {"$MDNSent", "NonJunk"}},
        {R"(\Seen \Seen Work Work)", flags("seen"), {"Work", "Work"}},
        {R"(\answered \DRAFT \Deleted $FORWARDED)", flags("answered forwarded draft deleted"),
         {"$FORWARDED"}},
        {"\\Seen\u00A0\\Flagged", flags("seen flagged"), {}},
        {R"(\Seenx \*)", {}, {"\\Seenx", "\\*"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_flags(c.list);
        EXPECT_EQ(parsed.flags, c.flags) << c.list;
        EXPECT_EQ(parsed.keywords, c.keywords) << c.list;
    }
}

// The lookup is case-sensitive: "seen" becomes \Seen, but "Seen" comes back unchanged, as does
// anything else not in the mapping, the empty string included.
TEST(ImapFlagName, Table) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"seen", "\\Seen"}, {"flagged", "\\Flagged"}, {"answered", "\\Answered"}, {"draft", "\\Draft"},
        {"deleted", "\\Deleted"}, {"forwarded", "$Forwarded"}, {"Seen", "Seen"}, {"\\Seen", "\\Seen"},
        {"junk", "junk"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(imap_flag_name(c.in), c.out) << c.in;
}

TEST(IsValidFlagName, AtomsWithOptionalBackslash) {
    for (const char* ok : {"\\Seen", "$Forwarded", "Work", "NonJunk", "$label1", "a.b-c_d"})
        EXPECT_TRUE(is_valid_flag_name(ok)) << ok;
    // The explicit length in "a\0b" matters: without it the string would end at the NUL and become
    // the valid name "a". A CR LF in a name would end the command line it is written on.
    for (const std::string& bad :
         {std::string(""), std::string("\\"), std::string("\\\\Seen"), std::string("two words"),
          std::string("x\r\nA2 LOGOUT"), std::string("a\0b", 3), std::string("(x"), std::string("x)"),
          std::string("{5}"), std::string("a%"), std::string("a*"), std::string("\"q\""), std::string("a]"),
          std::string("Gr\xC3\xBC" "n"), std::string("tab\t"), std::string("del\x7F")})
        EXPECT_FALSE(is_valid_flag_name(bad)) << bad;
}

// The UID is what makes an update: without it the result is nullopt, while missing FLAGS or an
// unreadable MODSEQ only leave their own field empty. In the BODY[] row the FLAGS after the line
// feed are not read, so only UID 4 comes out.
TEST(ParseFetchFlags, Table) {
    const struct {
        std::string line;
        std::optional<FlagUpdate> out;
    } cases[] = {
        {R"(* 12 FETCH (UID 345 FLAGS (\Seen) MODSEQ (789)))", FlagUpdate{345, flags("seen"), {}, 789}},
        {R"(* 12 FETCH (FLAGS (\Seen)))", std::nullopt},
        {R"(* 12 fetch (UID 3 FLAGS (\Seen)))", FlagUpdate{3, flags("seen"), {}, std::nullopt}},
        {R"(* 12 FETCH (UID 3 FLAGS ()))", FlagUpdate{3, {}, {}, std::nullopt}},
        {R"(* 12 FETCH (UID 3 MODSEQ (x)))", FlagUpdate{3, {}, {}, std::nullopt}},
        {R"(* 12 FETCH (UID 3 MODSEQ ( 18446744073709551615 )))", FlagUpdate{3, {}, {}, 18446744073709551615ull}},
        {R"(* 1 FETCH (UID 8 FLAGS (Work $Forwarded)))", FlagUpdate{8, flags("forwarded"), {"Work", "$Forwarded"}, std::nullopt}},
        {R"(A001 OK FETCH (UID 3 FLAGS (\Seen)))", std::nullopt},
        {"* 3 EXPUNGE", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
        {"* 1 FETCH (UID 4 BODY[] {5}\n FLAGS (\\Seen))", FlagUpdate{4, {}, {}, std::nullopt}},
        // Item names inside a value are no items.
        {R"x(* 2 FETCH (X-NOTE "UID 99 FLAGS (\Deleted) MODSEQ (1)" UID 5 FLAGS (\Seen)))x",
         FlagUpdate{5, flags("seen"), {}, std::nullopt}},
        {R"(* 2 FETCH (X-LABELS (UID FLAGS) UID 6))", FlagUpdate{6, {}, {}, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fetch_flags(c.line), c.out) << c.line;
}
