// The framing of server responses from bytes in memory, fed whole and one
// byte at a time: the outcome must not depend on how the bytes arrive.
#include "mail/imap/wire/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace halvrin::mail;
using State = ResponseFramer::State;

namespace {

// What one run of frame() produced, so that runs with different piece sizes can be held against
// the same expected values.
struct Framed {
    std::vector<ImapResponse> responses;
    State last = State::more;  // the state that ended the framing
    std::string failure;
    // Tells a stream that broke off inside a literal from one that ended elsewhere; both finish in
    // State::ended.
    bool in_literal = false;
    std::size_t left = 0;  // bytes not taken

    bool operator==(const Framed&) const = default;
};

// Frames responses until the data is used up (then the stream ends) or one
// does not come out whole. `piece` bytes are offered at a time.
Framed frame(std::string_view data, std::size_t piece, std::size_t untagged_room = SIZE_MAX) {
    Framed out;
    for (;;) {
        // A framer handles one response, so each round starts a new one on the bytes the last one
        // left. The room is not reduced between rounds. The 1000 is the whole bound, used in the
        // failure text, while untagged_room is what remains of it.
        ResponseFramer framer(untagged_room, 1000);
        while (!data.empty() && framer.state() == State::more) {
            const std::size_t took = framer.feed(data.substr(0, piece));
            data.remove_prefix(took);
            // A framer that takes nothing from a non-empty offer would otherwise keep this loop
            // running for ever.
            if (took == 0) break;
        }
        // Still wanting more here means that the data ran out. The end of the stream then decides:
        // "* OK partial" becomes a complete response, while a cut-off literal gives State::ended.
        if (framer.state() == State::more) framer.end_of_stream();
        out.last = framer.state();
        out.in_literal = framer.in_literal();
        out.failure = framer.failure();
        // Responses framed before an end or a failure stay in the result.
        if (framer.state() != State::complete) break;
        out.responses.push_back(framer.take());
        if (data.empty()) {
            // The end of the stream after the last response: nothing begun.
            ResponseFramer after;
            after.end_of_stream();
            out.last = after.state();
            break;
        }
    }
    out.left = data.size();
    return out;
}

TEST(ResponseFramer, Table) {
    const struct Case {
        const char* name;
        std::string wire;
        std::vector<ImapResponse> responses;
        // The default fits rows whose data is used up by whole responses, because frame() then
        // ends an untouched framer.
        State last = State::ended;
        std::string failure = "";
        bool in_literal = false;
    } cases[] = {
        {"two lines", "* OK a\r\nA1 OK b\r\n", {{"* OK a", {}}, {"A1 OK b", {}}}},
        {"literal inside a FETCH", "* 1 FETCH (BODY[] {11}\r\nHello World)\r\n",
         {{"* 1 FETCH (BODY[] {11}\n)", {"Hello World"}}}},
        {"literal bytes with CR LF and braces stay out of the text",
         "* 1 FETCH (BODY[] {9}\r\na\r\n{2}\r\nb X)\r\n* OK next\r\n",
         {{"* 1 FETCH (BODY[] {9}\n X)", {"a\r\n{2}\r\nb"}}, {"* OK next", {}}}},
        {"empty literal", "* 2 FETCH (BODY[] {0}\r\n)\r\n", {{"* 2 FETCH (BODY[] {0}\n)", {""}}}},
        {"two literals, the non-synchronising form too", "* 3 FETCH (A {2}\r\nxy B {3+}\r\nabc)\r\n",
         {{"* 3 FETCH (A {2}\n B {3+}\n)", {"xy", "abc"}}}},
        {"literal as the last thing of the response", "* LIST () \"/\" {3}\r\nabc\r\n",
         {{"* LIST () \"/\" {3}\n", {"abc"}}}},
        {"CR CR LF all removed, LF alone ends a line", "* OK a\r\r\n* OK b\n", {{"* OK a", {}}, {"* OK b", {}}}},
        {"bad UTF-8 in the text, not in literals", "* OK caf\xe9!\r\n* 1 FETCH (X {1}\r\n\xe9)\r\n",
         {{"* OK caf\xEF\xBF\xBD!", {}}, {"* 1 FETCH (X {1}\n)", {"\xe9"}}}},
        {"partial line at the end of the stream", "* OK partial", {{"* OK partial", {}}}},
        {"end of the stream inside a literal", "* 5 FETCH (BODY[] {100}\r\nonly a few bytes", {}, State::ended, "",
         true},
        {"end of the stream after a literal, before the line that follows", "* 5 FETCH (BODY[] {2}\r\nab", {},
         State::ended},
        {"announced literal beyond the limit", "* 4 FETCH (BODY[] {99999999999}\r\nxyz", {}, State::failed,
         "literal of 99999999999 bytes exceeds the limit of 268435456 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One piece holds the whole wire, so a framer sees bytes of the next response too; single
        // bytes part CR from LF and cut through the {n} marker; sevens put the cuts at other
        // places. The size_t braces give the list one element type.
        for (const std::size_t piece : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(piece);
            const Framed got = frame(c.wire, piece);
            EXPECT_EQ(got.responses, c.responses);
            EXPECT_EQ(got.last, c.last);
            EXPECT_EQ(got.failure, c.failure);
            EXPECT_EQ(got.in_literal, c.in_literal);
        }
    }
}

TEST(ResponseFramer, TakesNothingBeyondItsResponse) {
    ResponseFramer framer;
    const std::string wire = "* 1 FETCH (X {3}\r\nabc)\r\n* 2 EXISTS\r\n";
    // The first response is 24 bytes long with its final CR LF, and feed must report exactly that,
    // leaving "* 2 EXISTS" for the next framer.
    EXPECT_EQ(framer.feed(wire), wire.find("* 2"));
    ASSERT_EQ(framer.state(), State::complete);
    // The marker {3} stays in the text, followed by a single LF where the literal stood; the
    // literal's bytes are kept apart.
    EXPECT_EQ(framer.take(), (ImapResponse{"* 1 FETCH (X {3}\n)", {"abc"}}));
}

TEST(ResponseFramer, UntaggedResponsesMeetTheCommandsBound) {
    // 10 bytes of room: the untagged literal does not fit, a tagged one may.
    const Framed untagged = frame("* 1 FETCH (X {20}\r\n01234567890123456789)\r\n", 5, 10);
    EXPECT_EQ(untagged.last, State::failed);
    // The text names the bound of 1000, not the 10 bytes of room that were actually left.
    EXPECT_EQ(untagged.failure, "more than 1000 bytes of untagged responses for one command");
    EXPECT_TRUE(untagged.responses.empty());

    // The same 20 bytes with the same room of 10 pass here, because a tagged response is not
    // charged against the room for untagged ones.
    const Framed tagged = frame("A1 NO {20}\r\n01234567890123456789\r\n", 5, 10);
    // An ASSERT, because the next line indexes the first response.
    ASSERT_EQ(tagged.responses.size(), 1u);
    EXPECT_EQ(tagged.responses[0].literals, std::vector<std::string>{"01234567890123456789"});
}

TEST(ResponseFramer, ALineBeyondTheBoundFailsBeforeItEnds) {
    // The line never ends: the bound is met as the bytes arrive.
    const std::string chunk(1u << 20, 'x');
    // Chunks of 2^20 bytes reach 67108864, the bound in the message, after 64 rounds. The <= in
    // the loop lets one more chunk be offered at that point, and it also ends the loop should the
    // framer never fail.
    ResponseFramer framer;
    std::size_t fed = 0;
    while (framer.state() == State::more && fed <= kMaxImapLineBytes) fed += framer.feed(chunk);
    EXPECT_EQ(framer.state(), State::failed);
    EXPECT_EQ(framer.failure(), "response line longer than 67108864 bytes");
    // Counts only bytes the framer accepted, so the line held in memory never went past the bound.
    EXPECT_LE(fed, kMaxImapLineBytes);
}

// The limits are inclusive: 268435456 bytes after 268435456 make 536870912, exactly the response
// limit, and pass. The room is compared with the sum of both sizes, so 1000 after 100 fits in 1100
// but not in 1099. SIZE_MAX takes the room out of play.
TEST(ImapLiteralLimits, NameTheLimitThatWasHit) {
    const struct {
        std::uint64_t announced;
        std::size_t response_bytes, untagged_room;
        std::optional<std::string> error;
    } cases[] = {
        {99999999999u, 0, SIZE_MAX, "literal of 99999999999 bytes exceeds the limit of 268435456 bytes"},
        // A literal within its own limit after 400 MiB of the same response.
        {209715200u, 419430400u, SIZE_MAX, "response of 629145600 bytes exceeds the limit of 536870912 bytes"},
        {1000u, 100u, 1099u, "more than 67108864 bytes of untagged responses for one command"},
        {1000u, 100u, 1100u, std::nullopt},
        {268435456u, 268435456u, SIZE_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        // The last argument, 64 MiB or 67108864 bytes, is the command's whole bound, which the
        // message about untagged responses quotes.
        EXPECT_EQ(imap_literal_over_limit(c.announced, c.response_bytes, c.untagged_room, 64u << 20), c.error)
            << c.announced << " after " << c.response_bytes;
    }
}

}  // namespace
