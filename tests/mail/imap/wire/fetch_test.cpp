// The FETCH reader: items read in order, whatever else the response holds,
// and data left where it lies in the response.
#include "mail/imap/wire/fetch.hpp"

#include "mail/imap/wire/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace halvrin::mail;
using Strings = std::vector<std::string>;

namespace {

// A response as the framing makes it from the wire.
ImapResponse framed(const std::string& wire) {
    ResponseFramer framer;
    // feed returns how many bytes it used. Complete with all of them used means the sample is
    // exactly one response; bytes left over would fail the second check.
    const std::size_t took = framer.feed(wire);
    EXPECT_EQ(framer.state(), ResponseFramer::State::complete) << wire;
    EXPECT_EQ(took, wire.size()) << wire;
    return framer.take();
}

TEST(ReadFetch, TheHeaderListingsAnswer) {
    const std::string headers = "Subject: hi\r\nFrom: a@example.org\r\n\r\n";
    const ImapResponse r = framed("* 3 FETCH (UID 42 FLAGS (\\Seen $Forwarded Work) RFC822.SIZE 2048 "
                                  "BODY[HEADER.FIELDS (DATE FROM SUBJECT)] {" +
                                  std::to_string(headers.size()) + "}\r\n" + headers + ")\r\n");
    // The record can point into r, so r has to outlive f and stay unchanged while f is in use.
    const auto f = read_fetch(r);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->complete);
    EXPECT_EQ(f->seq, 3u);
    EXPECT_EQ(f->uid, 42u);
    ASSERT_TRUE(f->flags);
    EXPECT_TRUE(f->flags->flags.seen);
    EXPECT_TRUE(f->flags->flags.forwarded);
    // $Forwarded sets the forwarded flag and also stays among the keywords, while \Seen sets its
    // flag and is not listed here.
    EXPECT_EQ(f->flags->keywords, (Strings{"$Forwarded", "Work"}));
    EXPECT_EQ(f->size, 2048u);
    EXPECT_EQ(f->modseq, std::nullopt);
    ASSERT_EQ(f->sections.size(), 1u);
    EXPECT_EQ(f->sections[0].name, "BODY[HEADER.FIELDS (DATE FROM SUBJECT)]");
    // An index into the response's literals, not a size.
    EXPECT_EQ(f->sections[0].literal, 0u);
    ASSERT_TRUE(f->sections[0].data);
    EXPECT_EQ(*f->sections[0].data, headers);
    // The header block is not copied: the record points into the response.
    EXPECT_EQ(f->sections[0].data->data(), r.literals[0].data());
    EXPECT_EQ(f->first_section_data()->data(), r.literals[0].data());
}

TEST(ReadFetch, ItemsInAnyOrderAndCaseAmongOthers) {
    // Items this reader does not keep are stepped over, whatever they hold:
    // nested lists, quoted strings with parentheses and escapes, NIL,
    // literals, sections inside a structure.
    const ImapResponse r = framed(
        "* 12 fetch (internaldate \"17-Jul-1996 02:44:25 -0700\" "
        "ENVELOPE (\"Wed, 17 Jul 1996\" \"a (b) \\\"c\\\" UID 99\" ((NIL NIL \"x\" \"y.org\")) NIL NIL NIL NIL NIL "
        "{5}\r\n<a@b>) "
        "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 3 1) \"mixed\") "
        "X-GM-LABELS (\\Inbox \"UID 7\") EMAILID (M6d99ac3275bb4e) "
        "modseq (917162500) Flags (\\Answered) uid 9 rfc822.size 77 "
        "BODY[1]<0> \"a\\\"b\" BODY[2] NIL BINARY[3] ~{3}\r\n\x01\x02\x03 RFC822.HEADER {2}\r\nH: )\r\n");
    const auto f = read_fetch(r);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->complete);
    EXPECT_EQ(f->seq, 12u);
    EXPECT_EQ(f->uid, 9u);
    EXPECT_EQ(f->size, 77u);
    EXPECT_EQ(f->modseq, 917162500u);
    ASSERT_TRUE(f->flags);
    EXPECT_TRUE(f->flags->flags.answered);
    ASSERT_EQ(f->sections.size(), 4u);
    // The "<0>" after the section is split off into origin, so the name ends at the closing
    // bracket.
    EXPECT_EQ(f->sections[0].name, "BODY[1]");
    EXPECT_EQ(f->sections[0].origin, 0u);
    EXPECT_EQ(f->sections[0].data, "a\"b");  // escapes resolved: a copy of its own
    EXPECT_EQ(f->sections[0].literal, std::nullopt);
    EXPECT_EQ(f->sections[1].name, "BODY[2]");
    // A NIL section keeps its entry and its name but has no data, which is different from data of
    // length zero.
    EXPECT_EQ(f->sections[1].data, std::nullopt);
    EXPECT_EQ(f->sections[2].name, "BINARY[3]");
    EXPECT_EQ(f->sections[2].data, std::string("\x01\x02\x03"));
    // The skipped ENVELOPE held literal 0. Literals of items that are stepped over still have to
    // be counted, or this section would get the wrong bytes.
    EXPECT_EQ(f->sections[2].literal, 1u);
    EXPECT_EQ(f->sections[3].name, "RFC822.HEADER");
    EXPECT_EQ(f->sections[3].data, "H:");
    EXPECT_EQ(f->sections[3].literal, 2u);

    // Moved records keep their data.
    std::vector<FetchRecord> kept;
    // As the vector grows, it moves the records it already holds. A view of text stored inside a
    // record, such as a short string's inline buffer, would dangle after a move, so the three-byte
    // unescaped value is the one checked.
    for (int i = 0; i < 20; ++i) kept.push_back(std::move(*read_fetch(r)));
    for (const auto& k : kept) EXPECT_EQ(k.sections[0].data, "a\"b");
}

TEST(ReadFetch, AValueThatDoesNotReadEndsTheRecordWhereItStands) {
    const struct {
        const char* what;
        std::string text;
        Strings literals;
        std::optional<std::uint32_t> uid;
        bool flags;
        bool complete;
    } cases[] = {
        {"all there", "* 1 FETCH (UID 4 BODY[] {2}\n FLAGS (\\Seen))", {"ab"}, 4, true, true},
        {"literal missing: nothing after it", "* 1 FETCH (UID 4 BODY[] {2}\n FLAGS (\\Seen))", {}, 4, false, false},
        {"literal of another length", "* 1 FETCH (UID 4 BODY[] {3}\n FLAGS (\\Seen))", {"ab"}, 4, false, false},
        {"braces in the middle of a line are no literal", "* 1 FETCH (UID 4 BODY[] {2} FLAGS (\\Seen))", {"ab"}, 4,
         false, false},
        {"UID beyond 32 bits: empty, reading goes on", "* 1 FETCH (UID 4294967296 FLAGS ())", {}, std::nullopt,
         true, true},
        {"FLAGS without a list", "* 1 FETCH (UID 4 FLAGS \\Seen)", {}, 4, false, false},
        {"unclosed quoted string", "* 1 FETCH (UID 4 X \"abc FLAGS ())", {}, 4, false, false},
        {"no closing parenthesis", "* 1 FETCH (UID 4 FLAGS ()", {}, 4, true, false},
        {"no list at all", "* 1 FETCH", {}, std::nullopt, false, false},
        {"a section never closed", "* 1 FETCH (UID 4 BODY[HEADER \"x\"", {}, 4, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing text and literals separately lets them disagree, as in the cases with a missing
        // literal or one of another length.
        const auto f = read_fetch(c.text, c.literals);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->seq, 1u);
        EXPECT_EQ(f->uid, c.uid);
        EXPECT_EQ(f->flags.has_value(), c.flags);
        // Items read before the break are kept: with the closing parenthesis missing, uid and
        // flags are both there and only complete is false.
        EXPECT_EQ(f->complete, c.complete);
    }
}

TEST(ReadFetch, OnlyFetchResponses) {
    // These give no record at all, unlike "* 1 FETCH", which gives an incomplete one. The number
    // 4294967296 is one beyond 32 bits, "*1" lacks the space, and FETCHED merely begins with the
    // right word.
    for (const char* text : {"* 4 EXISTS", "A1 OK FETCH (UID 3)", "* FETCH (UID 1)", "* 4294967296 FETCH (UID 1)",
                             "*1 FETCH (UID 1)", "", "* 3 FETCHED (UID 1)"}) {
        EXPECT_FALSE(read_fetch(text)) << text;
    }
}

TEST(ReadFetch, DeepNestingIsCountedNotRecursed) {
    // With one call per parenthesis, a million levels could exhaust the stack.
    const std::string deep(1000000, '(');
    const auto open = read_fetch("* 1 FETCH (UID 3 X " + deep + " FLAGS ())");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->uid, 3u);
    // The list is never closed, so the FLAGS after it counts as part of the skipped value. The UID
    // read before it remains.
    EXPECT_FALSE(open->complete);
    const auto closed = read_fetch("* 1 FETCH (X " + deep + std::string(1000000, ')') + " UID 3)");
    ASSERT_TRUE(closed);
    // Here the parentheses balance, so reading resumes after the skipped value and finds the UID
    // behind it.
    EXPECT_EQ(closed->uid, 3u);
    EXPECT_TRUE(closed->complete);
}

TEST(FlagUpdate, FromTheRecord) {
    const auto f = read_fetch("* 5 FETCH (MODSEQ (20) UID 9 FLAGS (\\Seen Work))");
    ASSERT_TRUE(f);
    const auto u = flag_update(*f);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uid, 9u);
    EXPECT_TRUE(u->flags.seen);
    EXPECT_EQ(u->keywords, Strings{"Work"});
    EXPECT_EQ(u->modseq, 20u);
    // Without a UID there is no update, even though the flags and the sequence number were read.
    EXPECT_FALSE(flag_update(*read_fetch("* 5 FETCH (FLAGS (\\Seen))")));
}

}  // namespace
