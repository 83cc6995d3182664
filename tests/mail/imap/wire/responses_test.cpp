/*
 * Checks the readers for LIST, STATUS, CAPABILITY, SEARCH and SELECT responses, for the COPYUID
 * and APPENDUID codes, and the sorting of responses by kind. Input comes as a plain line or as an
 * ImapResponse whose literals are held apart from the text, and both forms must agree. Some tests
 * push raw bytes through ResponseFramer first, because the repair of bad UTF-8 is split between
 * framer and parser. Input of the wrong kind is expected to give an empty result, not an
 * exception.
 */
#include "mail/imap/wire/flags.hpp"
#include "mail/imap/wire/framing.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace halvrin::mail;
using Strings = std::vector<std::string>;
using Uids = std::vector<std::uint32_t>;
using Role = std::optional<std::string>;

namespace {

// Starts from a default SelectInfo and lets the row set just the fields it is about. Comparing
// whole objects then also proves that the other fields were left alone.
template <class F>
SelectInfo select_info(F fill) {
    SelectInfo s;
    fill(s);
    return s;
}

MessageFlags seen_only() {
    MessageFlags f;
    f.seen = true;
    return f;
}

}  // namespace

// A role comes from the attributes first, and the first one that names a role wins: (\Junk \Trash)
// gives junk, the reverse order trash. \Important names none, so "Sent Items" gets its role from
// the name. For names the last part after the delimiter counts: "INBOX.Papierkorb" is trash, while
// "Sent/" ends in an empty part and has no role.
TEST(ParseListResponse, FieldsAndRoles) {
    const struct {
        std::string line;
        std::string name;
        // nullopt when the server sends NIL, as for Notes.
        std::optional<std::string> delimiter;
        Strings attributes;
        // Name matching ignores case beyond ASCII too, so the upper-case German names still get
        // trash and drafts. In modified UTF-7, &APw- is U+00FC and &APY- is U+00F6; a stray "-"
        // after the decoded word is enough to lose the role.
        Role role;
    } cases[] = {
        {R"(* LIST (\HasNoChildren \Sent) "/" "Gesendet")", "Gesendet", "/", {"\\HasNoChildren", "\\Sent"}, "sent"},
        {R"(* LIST (\HasNoChildren) "." INBOX.Papierkorb)", "INBOX.Papierkorb", ".", {"\\HasNoChildren"}, "trash"},
        {R"(* LIST () NIL Notes)", "Notes", std::nullopt, {}, std::nullopt},
        {R"(* LIST () "/" inbox)", "inbox", "/", {}, "inbox"},
        {R"(* LIST () "/" InBoX)", "InBoX", "/", {}, "inbox"},
        {R"(* LIST () "/" "Archiv/2023")", "Archiv/2023", "/", {}, std::nullopt},
        {R"(* LIST () "/" "Sent/")", "Sent/", "/", {}, std::nullopt},
        {R"(* LIST () "/" Junk-E-Mail)", "Junk-E-Mail", "/", {}, "junk"},
        {R"(* LIST () "/" "Junk E-Mail")", "Junk E-Mail", "/", {}, std::nullopt},
        {"* LIST () \"/\" \"GEL\xC3\x96SCHT\"", "GEL\xC3\x96SCHT", "/", {}, "trash"},
        {"* LIST () \"/\" \"Entw\xC3\x9C" "RFE\"", "Entw\xC3\x9C" "RFE", "/", {}, "drafts"},
        {R"(* LIST (\Inbox) "/" Eingang)", "Eingang", "/", {"\\Inbox"}, "inbox"},
        {R"(* LIST (\Junk \Trash) "/" X)", "X", "/", {"\\Junk", "\\Trash"}, "junk"},
        {R"(* LIST (\Trash \Junk) "/" X)", "X", "/", {"\\Trash", "\\Junk"}, "trash"},
        {R"(* LIST (\\\ALL) "/" X)", "X", "/", {"\\\\\\ALL"}, "all"},
        {R"(* LIST (\ \Flagged) "/" X)", "X", "/", {"\\", "\\Flagged"}, "flagged"},
        {R"(* LIST (\Important) "/" "Sent Items")", "Sent Items", "/", {"\\Important"}, "sent"},
        {R"(* LIST () "/" "a \"quoted\" name" extra)", "a \"quoted\" name", "/", {}, std::nullopt},
        {R"(* LIST () "/" "INBOX/Posteingang")", "INBOX/Posteingang", "/", {}, "inbox"},
        {"* LIST () \"/\" Spam\r\n", "Spam", "/", {}, "junk"},
        // Roles from names read decoded; the name itself stays as listed.
        {R"(* LIST () "/" "Entw&APw-rfe")", "Entw&APw-rfe", "/", {}, "drafts"},
        {R"(* LIST () "." "INBOX.Gel&APY-scht")", "INBOX.Gel&APY-scht", ".", {}, "trash"},
        {R"(* LIST () "/" "Gel&APY-scht-")", "Gel&APY-scht-", "/", {}, std::nullopt},
        {"* LIST () \"/\" Drafts\nsecond line", "Drafts", "/", {}, "drafts"},
    };
    for (const auto& c : cases) {
        const auto f = parse_list_response(c.line);
        // An ASSERT, because the lines below dereference the folder.
        ASSERT_TRUE(f.has_value()) << c.line;
        EXPECT_EQ(f->name, c.name) << c.line;
        EXPECT_EQ(f->delimiter, c.delimiter) << c.line;
        EXPECT_EQ(f->attributes, c.attributes) << c.line;
        EXPECT_EQ(f->special_use, c.role) << c.line;
        // LIST carries no message counts, so both must stay at zero.
        EXPECT_EQ(f->unseen, 0u);
        EXPECT_EQ(f->total, 0u);
    }
}

// Missing name, missing attribute list, another keyword, nothing at all: each gives nullopt
// instead of a folder with empty fields.
TEST(ParseListResponse, NotAFolder) {
    for (const char* line : {R"(* LIST () "/")", R"(* LIST "/" INBOX)", R"(* LSUB () "/" INBOX)", "",
                             "* OK done"}) {
        EXPECT_EQ(parse_list_response(line), std::nullopt) << line;
    }
}

TEST(ParseListResponse, LowerCaseKeywordStillReadsButHasNoAttributes) {
    // The role attribute is searched after the exact-case "LIST" only.
    const auto f = parse_list_response(R"(* list (\Sent) "/" Box)");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->attributes.empty());
    // "Box" suggests no role by itself, so nothing makes up for the \Sent that was not read.
    EXPECT_EQ(f->special_use, std::nullopt);
}

// The attribute is compared whole and in any case: \NOSELECT counts, \Noselect2 does not.
// \NonExistent alone leaves a folder selectable.
TEST(FolderSelectable, NoselectOnly) {
    const struct {
        Strings attributes;
        bool selectable;
    } cases[] = {
        {{"\\NOSELECT"}, false}, {{"\\HasChildren", "\\Noselect"}, false}, {{"\\Noselect2"}, true},
        {{"\\NonExistent"}, true}, {{}, true},
    };
    for (const auto& c : cases) {
        Folder f;
        f.attributes = c.attributes;
        EXPECT_EQ(is_selectable_folder(f), c.selectable);
        // Two functions answer the same question, and the table holds them to the same answer.
        EXPECT_EQ(folder_is_selectable(f), c.selectable);
    }
}

// Known roles rank from 0 to 7. Anything else, a known role in another case included, shares rank
// 8 with folders that have no role, so these sort last in ascending order.
TEST(SpecialUseRank, Table) {
    const struct {
        Role role;
        int rank;
    } cases[] = {
        {"inbox", 0}, {"sent", 1}, {"drafts", 2}, {"archive", 3}, {"junk", 4}, {"trash", 5},
        {"flagged", 6}, {"all", 7}, {"Inbox", 8}, {"other", 8}, {std::nullopt, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(special_use_rank(c.role), c.rank) << c.role.value_or("(none)");
}

// The item list is looked for after the name has been read, so brackets inside a quoted name do no
// harm. A missing name or list gives nullopt, but a list that is never closed is still read.
// Counts that are absent or unreadable stay 0, as with 99999999999 and x. The keyword is taken as
// STATUS or status; the mixed "Status" gives nullopt.
TEST(ParseStatusResponse, Table) {
    const struct {
        std::string line;
        std::optional<MailboxStatus> out;
    } cases[] = {
        {R"(* STATUS "Sent Items" (MESSAGES 12 UNSEEN 0))", MailboxStatus{"Sent Items", 12, 0}},
        {R"(* STATUS INBOX (UNSEEN 3))", MailboxStatus{"INBOX", 0, 3}},
        {R"(* status INBOX (messages 5 unseen 2))", MailboxStatus{"INBOX", 5, 2}},
        {R"(* Status INBOX (MESSAGES 5))", std::nullopt},
        {R"(* STATUS "A (b) c" (MESSAGES 7 UNSEEN 1))", MailboxStatus{"A (b) c", 7, 1}},
        {R"x(* STATUS "x)" (MESSAGES 4 UNSEEN 2)x", MailboxStatus{"x)", 4, 2}},
        {R"(* STATUS INBOX MESSAGES 4)", std::nullopt},
        {R"(* STATUS (MESSAGES 4))", std::nullopt},
        {R"(* STATUS X (MESSAGES 99999999999 UNSEEN x))", MailboxStatus{"X", 0, 0}},
        // Items are read as name and value pairs: a name that merely ends in
        // an item's name is another item.
        {R"(* STATUS X (XUNSEEN 5 messages 2 UNSEEN 1))", MailboxStatus{"X", 2, 1}},
        {"* STATUS", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_status_response(c.line), c.out) << c.line;
}

// Names come out in upper case, so callers can compare them exactly. They are found in a response
// of their own or in the bracketed code of an OK greeting, and reading stops at the end of the
// first line.
TEST(ParseCapabilityResponse, Table) {
    const struct {
        std::string line;
        Strings out;
    } cases[] = {
        {"* CAPABILITY IMAP4rev1 IDLE", {"IMAP4REV1", "IDLE"}},
        {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready", {"IMAP4REV1", "SASL-IR", "AUTH=XOAUTH2"}},
        {"* OK ready", {}},
        {"* capability move", {"MOVE"}},
        {"* CAPABILITY", {}},
        {"* CAPABILITY A\r\n* CAPABILITY B", {"A"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_capability_response(c.line), c.out) << c.line;
}

// A token that is not a 32-bit number is dropped alone: 4294967296 is 2^32, one too many, yet 1
// and 3 beside it survive. U+00A0 and U+2003 separate tokens, but \x1f and an accented letter do
// not, so the digits around them form one unreadable token. The split string literals keep a
// following digit from being read as part of the hex escape.
TEST(ParseSearchResponse, Table) {
    const struct {
        std::string line;
        Uids out;
    } cases[] = {
        {"* SEARCH 4 9 12", {4, 9, 12}},
        {"* SEARCH", {}},
        {"* search 5", {5}},
        {"* SeArCh 5\t6", {5, 6}},
        {"* SEARC", {}},
        {"* SEARCH 2 5 (MODSEQ 917)", {2, 5}},
        {"* SEARCH 1 4294967296 3", {1, 3}},
        {"* OK nothing", {}},
        // White space as the tokenizer knows it, ASCII and beyond.
        {"* SEARCH  1 \x0b 2\f3\r ", {1, 2, 3}},
        {"* SEARCH 1\x1f" "2 3", {3}},
        {"* SEARCH 7\xC2\xA0" "8 9", {7, 8, 9}},
        {"* SEARCH 7\xC3\xA9" "8 9", {9}},
        {"* SEARCH 7\xE2\x80\x83" "8", {7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_search_response(c.line), c.out) << c.line;
}

// Lines are applied in order to one SelectInfo. A later value replaces an earlier one, NOMODSEQ
// takes back a HIGHESTMODSEQ, and an unreadable value leaves the earlier one standing. VANISHED
// lines add up instead, with ranges spelt out: 41,43:45 gives 41, 43, 44, 45. Codes and keywords
// match in any case.
TEST(ParseSelectResponse, Table) {
    const struct {
        const char* what;
        Strings lines;
        SelectInfo out;
    } cases[] = {
        {"nothing", {}, SelectInfo{}},
        {"uidvalidity", {"* OK [UIDVALIDITY 77] UIDs valid"}, select_info([](SelectInfo& s) { s.uidvalidity = 77; })},
        {"uidnext", {"* OK [UIDNEXT 9] next"}, select_info([](SelectInfo& s) { s.uidnext = 9; })},
        {"modseq above 32 bits", {"* OK [HIGHESTMODSEQ 90000000000] x"},
         select_info([](SelectInfo& s) { s.highestmodseq = 90000000000ull; })},
        {"nomodseq clears", {"* OK [HIGHESTMODSEQ 5] x", "* OK [NOMODSEQ] Sorry"}, SelectInfo{}},
        {"a code is read where it stands, not found in the text",
         {"* OK [READ-WRITE] see [UIDVALIDITY 5]", "* OK [UIDNEXTX 4] x"}, SelectInfo{}},
        {"exists overwrites", {"* 172 EXISTS", "* 0 EXISTS"}, SelectInfo{}},
        {"exists", {"* 172 EXISTS"}, select_info([](SelectInfo& s) { s.exists = 172; })},
        {"exists not a number", {"* 5 EXISTS", "* x EXISTS"}, select_info([](SelectInfo& s) { s.exists = 5; })},
        {"vanished earlier", {"* VANISHED (EARLIER) 41,43:45"}, select_info([](SelectInfo& s) { s.vanished = {41, 43, 44, 45}; })},
        {"vanished plain", {"* VANISHED 7", "* vanished (earlier) 9"}, select_info([](SelectInfo& s) { s.vanished = {7, 9}; })},
        {"fetch", {R"(* 5 FETCH (UID 9 FLAGS (\Seen) MODSEQ (20)))"},
         select_info([](SelectInfo& s) { s.changed = {FlagUpdate{9, seen_only(), {}, 20}}; })},
        {"ignored codes", {"* OK [UNSEEN 12] x", "* 3 RECENT", R"(* FLAGS (\Seen))",
                           R"(* OK [PERMANENTFLAGS (\Seen)] x)", "* OK [READ-WRITE] x"},
         SelectInfo{}},
        {"lower-case code", {"* ok [uidvalidity 3] x"}, select_info([](SelectInfo& s) { s.uidvalidity = 3; })},
        {"bad modseq ignored", {"* OK [HIGHESTMODSEQ 7] a", "* OK [HIGHESTMODSEQ x] b"},
         select_info([](SelectInfo& s) { s.highestmodseq = 7; })},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_select_response(c.lines), c.out) << c.what;

    // The overload for framed responses must give what the one for plain lines gives.
    std::vector<ImapResponse> responses{{"* OK [UIDVALIDITY 3] x", {}}, {"* 4 EXISTS", {}}};
    EXPECT_EQ(parse_select_response(responses), select_info([](SelectInfo& s) {
                  s.uidvalidity = 3;
                  s.exists = 4;
              }));
}

TEST(ParseSelectResponse, VanishedIsBoundedAcrossLines) {
    std::string big = "* VANISHED (EARLIER) ";
    // Ten ranges of 100000 UIDs, from 1:100000 to 900001:1000000, make a million UIDs from one
    // short line.
    for (int i = 0; i < 10; ++i) big += std::to_string(i * 100000 + 1) + ":" + std::to_string((i + 1) * 100000) + ",";
    const Strings lines{big, big, "* VANISHED 5"};
    const auto info = parse_select_response(lines);
    // Two such lines and one more UID would give 2000001 entries. Landing exactly on the limit
    // shows that it applies to the list gathered over all lines, not to each line.
    EXPECT_EQ(info.vanished.size(), kMaxUidSetSize);
}

// The result is the last field, the UIDs in the target mailbox: of "77 304,319:320 956:958" only
// 956, 957 and 958 are returned. The code must be closed by its bracket and written in upper case;
// otherwise the list is empty.
TEST(ParseCopyuid, Table) {
    const struct {
        std::string text;
        Uids out;
    } cases[] = {
        {"OK [COPYUID 77 304,319:320 956:958] Done", {956, 957, 958}},
        {"OK [COPYUID 77 304 956 Done", {}},
        {"OK [copyuid 77 304 956] Done", {}},
        {"OK [COPYUID 77 304] Done", {}},
        {"OK Done", {}},
        {"* OK [COPYUID 1 2 3]\nmore", {3}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_copyuid(c.text), c.out) << c.text;
}

// One UID is expected, so a range such as 955:956 gives nullopt rather than its first number. As
// with COPYUID, the case must match and the bracket must be closed.
TEST(ParseAppenduid, Table) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> out;
    } cases[] = {
        {"OK [APPENDUID 77 955] APPEND completed", 955},
        {"OK [APPENDUID 77 955:956] APPEND completed", std::nullopt},
        {"OK [APPENDUID 77] x", std::nullopt},
        {"OK [APPENDUID 77 955 x", std::nullopt},
        {"OK [appenduid 77 955] x", std::nullopt},
        {"OK done", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_appenduid(c.text), c.out) << c.text;
}

// A folder has one name whichever form the server sends it in: the bytes of
// a quoted name and of a literal are repaired by the same rule (one U+FFFD
// per maximal ill-formed subsequence).
TEST(LiteralMailboxNames, QuotedAndLiteralNameWithTheSameBadBytesAreOneName) {
    // Sends the bytes through the real framer, which repairs bad UTF-8 in the text but hands
    // literals on untouched. A literal name is therefore repaired later, by the parser, and the
    // two repairs have to agree.
    const auto framed = [](std::string_view bytes) {
        ResponseFramer framer;
        EXPECT_EQ(framer.feed(bytes), bytes.size());
        EXPECT_EQ(framer.state(), ResponseFramer::State::complete);
        return framer.take();
    };
    const std::string_view bad_names[] = {
        "Ordner\xE2\x82x",          // a three-byte sequence cut short
        "A\xF0\x9F\x98",           // a four-byte sequence cut short at the end
        "\xC0\xAF" "B",             // an overlong form
        "\xED\xA0\x80" "C",        // a surrogate
        "\xF4\x90\x80\x80" "D\xFF",  // beyond U+10FFFF, a byte never used
    };
    // In quoted form a sequence cut short at the end of a name is followed directly by the closing
    // quote. The repair must leave that quote alone, or the name would not end where it should.
    for (const std::string_view name : bad_names) {
        const std::string quoted = "* LIST () \"/\" \"" + std::string(name) + "\"\r\n";
        // The count is that of the raw bytes: "Ordner\xE2\x82x" is announced as {9}, although its
        // repaired form is 10 bytes long, since U+FFFD takes three.
        const std::string literal =
            "* LIST () \"/\" {" + std::to_string(name.size()) + "}\r\n" + std::string(name) + "\r\n";
        const auto from_quoted = parse_list_response(framed(quoted));
        const auto from_literal = parse_list_response(framed(literal));
        ASSERT_TRUE(from_quoted && from_literal) << name;
        EXPECT_EQ(from_quoted->name, from_literal->name) << name;

        // STATUS names pass through the same two routes, so that counts can be matched to the
        // folder that LIST reported.
        const std::string status_quoted = "* STATUS \"" + std::string(name) + "\" (MESSAGES 1 UNSEEN 0)\r\n";
        const std::string status_literal = "* STATUS {" + std::to_string(name.size()) + "}\r\n" + std::string(name) +
                                           " (MESSAGES 1 UNSEEN 0)\r\n";
        const auto st_quoted = parse_status_response(framed(status_quoted));
        const auto st_literal = parse_status_response(framed(status_literal));
        ASSERT_TRUE(st_quoted && st_literal) << name;
        EXPECT_EQ(st_quoted->name, st_literal->name) << name;
        // Ties both responses together; with the two comparisons above, all four names are equal.
        EXPECT_EQ(st_quoted->name, from_quoted->name) << name;
    }
    // The rule itself: one replacement per cut-short sequence.
    EXPECT_EQ(parse_list_response(framed("* LIST () \"/\" {9}\r\nOrdner\xE2\x82x\r\n"))->name,
              "Ordner\xEF\xBF\xBDx");
}

// These responses are built by hand, without the framer: the text holds the marker and a line
// feed, and the name is taken from the literals.
TEST(LiteralMailboxNames, ListAndStatus) {
    const auto list = parse_list_response(ImapResponse{"* LIST (\\HasNoChildren) \"/\" {8}\n", {"Entw\xC3\xBCrfe"}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->name, "Entw\xC3\xBCrfe");
    EXPECT_EQ(list->special_use, "drafts");

    const auto quotes = parse_list_response(ImapResponse{"* LIST () \"/\" {11}\n", {R"(a"b\c"d\e"f)"}});
    ASSERT_TRUE(quotes);
    // Quotes and backslashes are plain characters in a literal. Undoing escapes, as for a quoted
    // name, would change the name.
    EXPECT_EQ(quotes->name, R"(a"b\c"d\e"f)");

    const auto status = parse_status_response(ImapResponse{"* STATUS {9}\n (MESSAGES 3 UNSEEN 1)", {"A (b) \xC3\xA4x"}});
    ASSERT_TRUE(status);
    // The bracket inside the literal must not be taken for the start of the item list, which
    // follows in the text.
    EXPECT_EQ(status->name, "A (b) \xC3\xA4x");
    EXPECT_EQ(status->messages, 3u);
    EXPECT_EQ(status->unseen, 1u);

    // The literal is the name byte for byte, line breaks included (such a
    // name cannot go back on a command line, so it is never mistaken for
    // another one).
    const auto broken = parse_list_response(ImapResponse{"* LIST () \"/\" {4}\n", {"a\r\nb"}});
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->name, "a\r\nb");
    EXPECT_EQ(parse_status_response(ImapResponse{"* STATUS {4}\n (MESSAGES 3)", {"a\r\nb"}})->name, "a\r\nb");
    // A literal after the name is no name.
    const auto extended = parse_list_response(ImapResponse{"* LIST () \"/\" Box {3}\n)", {"abc"}});
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->name, "Box");
    const auto role = parse_list_response(ImapResponse{"* LIST () \"/\" {12}\n", {"Entw&APw-rfe"}});
    ASSERT_TRUE(role);
    // The encoded name gets its role the same way as in quoted form, by being decoded for the
    // lookup.
    EXPECT_EQ(role->special_use, "drafts");

    // Without literals the response reads as its text does.
    const ImapResponse plain{R"(* LIST () "/" INBOX)", {}};
    // Holds the overload for whole responses to the one for a line of text.
    EXPECT_EQ(parse_list_response(plain), parse_list_response(plain.text));
}

// The keyword is matched in any case and may follow a number, as in "* 3 expunge". NO and BAD
// share the kind ok, and ESEARCH counts as search. K::other takes what has no kind of its own,
// such as RECENT, FLAGS and LSUB, and also what is not untagged: tagged lines, "+" lines, and
// "*LIST", which lacks the space after the star.
TEST(UntaggedKind, Table) {
    using K = UntaggedKind;
    const std::vector<std::pair<std::string, K>> cases = {
        {"* LIST () \"/\" INBOX", K::list},
        {"* list () \"/\" INBOX", K::list},
        {"* STATUS INBOX (MESSAGES 1)", K::status},
        {"* SEARCH 1 2", K::search},
        {"* SEARCH", K::search},
        {"* ESEARCH (TAG \"A1\") UID ALL 1:3", K::search},
        {"* CAPABILITY IMAP4rev1", K::capability},
        {"* 5 FETCH (FLAGS ())", K::fetch},
        {"* OK [UIDNEXT 4] next", K::ok},
        {"* NO [ALERT] careful", K::ok},
        {"* BAD odd", K::ok},
        {"* 3 EXISTS", K::exists},
        {"* 3 expunge", K::expunge},
        {"* VANISHED (EARLIER) 1:3", K::vanished},
        {"* BYE going away", K::bye},
        {"* NAMESPACE ((\"\" \"/\")) NIL NIL", K::namespaces},
        {"* 3 RECENT", K::other},
        {"* FLAGS (\\Seen)", K::other},
        {"* LSUB () \"/\" INBOX", K::other},
        {"*LIST () \"/\" INBOX", K::other},
        {"A0001 OK LIST done", K::other},
        {"+ go ahead", K::other},
        {"* ", K::other},
        {"", K::other},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(untagged_kind(text), kind) << text;
}
