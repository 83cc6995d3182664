// The tagged exchange against a scripted TLS server: what the reader makes of
// the bytes a server sends, and what the client puts on the wire.
#include "mail/imap/session.hpp"

#include "imap_test_util.hpp"
#include "support/scripted_imap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace halvrin::mail {
namespace {

using testing::connect_session;
using testing::run_task;
using test::ScriptedConn;
using test::ScriptedImapServer;

// Runs an IMAP session against a scripted TLS server and checks both directions: what the client
// makes of the server's bytes and what it sends. Each test gives the server a script, runs a
// client coroutine on its port with run_task, and compares the plain struct that comes back. The
// scripts send a greeting first, and the coroutines read it before their first command;
// read_until_error returns it as the first response instead. The later tests cover the limits on
// one command's time, bytes and response count, and the error left by a BYE.
struct ReadOutcome {
    std::vector<ImapResponse> responses;
    std::string error;  // the error that ended the reading
};

rt::Task<ReadOutcome> read_until_error(std::uint16_t port) {
    ReadOutcome out;
    auto s = co_await connect_session(port);
    if (!s) {
        out.error = "connect: " + s.error();
        co_return out;
    }
    // The only way out is a failed read. The script drops the connection after its bytes, so the
    // loop ends with the error for that, or with an earlier one.
    for (;;) {
        auto r = co_await imap_read_response(*s);
        if (!r) {
            out.error = r.error();
            co_return out;
        }
        out.responses.push_back(std::move(*r));
    }
}

// The same bytes as the answer to a command: the tagged read takes the
// responses it already holds without waiting, and must read them alike.
rt::Task<ReadOutcome> read_as_answer(std::uint16_t port) {
    ReadOutcome out;
    auto s = co_await connect_session(port);
    if (!s) {
        out.error = "connect: " + s.error();
        co_return out;
    }
    (void)co_await imap_read_response(*s);  // greeting
    auto r = co_await imap_run_command(*s, "NOOP");
    if (!r) {
        out.error = r.error();
        co_return out;
    }
    out.responses = std::move(r->untagged);
    // A completed command puts its status, such as "OK done", where a failure puts its error, so
    // the caller compares one string in either case.
    out.error = r->status;
    co_return out;
}

// One sample of server bytes and the responses it must give. In the expected text a line feed
// stands where the CR LF after a literal's announcement was, and the literal's own bytes are held
// apart in the second member.
struct ReadCase {
    const char* name;
    std::string wire;
    std::vector<ImapResponse> expected;
    std::string error = "imap connection closed";
    bool ends_in_a_line = true;  // a completion line can follow it
};

TEST(ImapReadResponse, TurnsServerBytesIntoResponses) {
    // In the nine-byte literal, "a", CR LF, "{2}", CR LF and "b" make 1+2+3+2+1 bytes, so the
    // "{2}" inside it is data and announces nothing. The oversized literal is followed by only
    // three bytes, yet the error names the limit and not the end of the stream: the announced size
    // is judged before the data is read.
    const ReadCase cases[] = {
        {"literal inside a FETCH",
         "* 1 FETCH (BODY[] {11}\r\nHello World)\r\n",
         {{"* 1 FETCH (BODY[] {11}\n)", {"Hello World"}}}},
        {"literal bytes with CR LF and braces stay out of the text",
         "* 1 FETCH (BODY[] {9}\r\na\r\n{2}\r\nb X)\r\n* OK next\r\n",
         {{"* 1 FETCH (BODY[] {9}\n X)", {"a\r\n{2}\r\nb"}}, {"* OK next", {}}}},
        {"empty literal",
         "* 2 FETCH (BODY[] {0}\r\n)\r\n",
         {{"* 2 FETCH (BODY[] {0}\n)", {""}}}},
        {"two literals, the non-synchronising form too",
         "* 3 FETCH (A {2}\r\nxy B {3+}\r\nabc)\r\n",
         {{"* 3 FETCH (A {2}\n B {3+}\n)", {"xy", "abc"}}}},
        {"CR CR LF all removed", "* OK a\r\r\n", {{"* OK a", {}}}},
        {"bad UTF-8 becomes U+FFFD", "* OK caf\xe9!\r\n", {{"* OK caf\xEF\xBF\xBD!", {}}}},
        {"partial line at end of stream", "* OK partial", {{"* OK partial", {}}}, "imap connection closed", false},
        {"announced literal beyond the limit",
         "* 4 FETCH (BODY[] {99999999999}\r\nxyz",
         {},
         "imap read: literal of 99999999999 bytes exceeds the limit of 268435456 bytes"},
        {"connection dropped inside a literal",
         "* 5 FETCH (BODY[] {100}\r\nonly a few bytes",
         {},
         "imap literal read: end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wire = c.wire;
        ScriptedImapServer server([wire](ScriptedConn& conn) {
            conn.send("* OK ready\r\n" + wire);
            conn.drop();
        });
        auto out = run_task(read_until_error(server.port()));
        // Has to stop the test here, because front() and begin() + 1 below need at least one
        // response.
        ASSERT_GE(out.responses.size(), 1u) << out.error;
        EXPECT_EQ(out.responses.front().text, "* OK ready");
        std::vector<ImapResponse> rest(out.responses.begin() + 1, out.responses.end());
        EXPECT_EQ(rest, c.expected);
        EXPECT_EQ(out.error, c.error);

        // With an unfinished line the completion would run on from it: "* OK partial" and the
        // tagged line would arrive as one line, and the command would see no completion.
        if (!c.ends_in_a_line) continue;
        ScriptedImapServer answering([wire](ScriptedConn& conn) {
            conn.send("* OK ready\r\n");
            auto noop = conn.expect("NOOP");
            conn.send(wire + noop.tag + " OK done\r\n");
            conn.drop();
        });
        auto answer = run_task(read_as_answer(answering.port()));
        // Samples that ended only with the stream now complete normally, as a tagged line follows
        // them. The other two still fail inside the literal with the same text. For the 100-byte
        // one, the 16 bytes sent and a completion of 15 make 31, so the literal swallows the
        // completion and stays short.
        if (c.error == "imap connection closed") {
            EXPECT_EQ(answer.responses, c.expected);
            EXPECT_EQ(answer.error, "OK done");
        } else {
            EXPECT_EQ(answer.error, c.error);
        }
    }
}

// --- commands ------------------------------------------------------------------

struct Exchange {
    // Left empty when the connection fails, which is why the tests assert its size before they
    // index it.
    std::vector<Result<TaggedResult>> results;
    std::vector<std::string> tags;
};

// Tells two levels of success apart: the Result is ok when the exchange completed, while the ok
// field inside says whether the server accepted the command. A failed ASSERT here leaves only this
// helper, and the calling test goes on. Literals are not compared, only texts.
void expect_result(const Result<TaggedResult>& r, bool ok, const std::string& status,
                   const std::vector<std::string>& untagged_texts) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->ok, ok);
    EXPECT_EQ(r->status, status);
    std::vector<std::string> texts;
    for (const auto& u : r->untagged) texts.push_back(u.text);
    EXPECT_EQ(texts, untagged_texts);
}

rt::Task<Exchange> tags_and_line_breaks(std::uint16_t port) {
    Exchange ex;
    auto s = co_await connect_session(port);
    if (!s) co_return ex;
    (void)co_await imap_read_response(*s);
    ex.results.push_back(co_await imap_run_command(*s, "SELECT \"in\r\nbox\""));
    // The counter holds the last number used, so 9998 gives A9999 and then A10000. Four digits are
    // a minimum width, not a limit.
    s->tag_counter = 9998;
    ex.tags.push_back(imap_next_tag(*s));
    ex.tags.push_back(imap_next_tag(*s));
    // The largest 32-bit value: counting up wraps to zero, and the tag is A0000.
    s->tag_counter = 4294967295u;
    ex.tags.push_back(imap_next_tag(*s));
    co_return ex;
}

TEST(ImapExchange, TagsCountUpAndCommandLinesCarryNoLineBreak) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto cmd = c.expect("SELECT");
        // The lower-case "ok" must count as success, while the status keeps the spelling the
        // server sent.
        c.send(cmd.tag + " ok done\r\n");
        c.read_line();
    });
    auto ex = run_task(tags_and_line_breaks(server.port()));
    ASSERT_EQ(ex.results.size(), 1u);
    expect_result(ex.results[0], true, "ok done", {});
    EXPECT_EQ(server.received().at(0), "A0001 SELECT \"inbox\"");
    EXPECT_EQ(ex.tags, (std::vector<std::string>{"A9999", "A10000", "A0000"}));
}

rt::Task<Exchange> two_commands(std::uint16_t port) {
    Exchange ex;
    auto s = co_await connect_session(port);
    if (!s) co_return ex;
    (void)co_await imap_read_response(*s);
    ex.results.push_back(co_await imap_run_command(*s, "NOOP"));
    ex.results.push_back(co_await imap_run_command(*s, "NOOP"));
    co_return ex;
}

TEST(ImapExchange, CompletionSkipsForeignLinesAndAnswersContinuations) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto cmd = c.expect("NOOP");
        // After the "* 1 EXISTS" come three lines that must not complete the command: the right
        // tag with no space after it, another command's tag, and an empty line. None of them may
        // turn up among the untagged responses either.
        c.send("* 1 EXISTS\r\n" + cmd.tag + "done\r\nA0000 OK late reply\r\n\r\n+ go on\r\n");
        // The client answers the continuation with an empty line.
        EXPECT_EQ(c.read_line(), "");
        c.send("* 2 EXISTS\r\n" + cmd.tag + " NO [ALERT] nope\r\n");
        auto second = c.expect("NOOP");
        // The right tag followed by a space and nothing else does complete the command, with an
        // empty status and ok false.
        c.send(second.tag + " \r\n");
    });
    auto ex = run_task(two_commands(server.port()));
    ASSERT_EQ(ex.results.size(), 2u);
    // A NO is a completed exchange, so the Result holds a value. Untagged lines from before and
    // after the continuation are gathered in one list.
    expect_result(ex.results[0], false, "NO [ALERT] nope", {"* 1 EXISTS", "* 2 EXISTS"});
    expect_result(ex.results[1], false, "", {});
}

rt::Task<Exchange> literal_commands(std::uint16_t port) {
    Exchange ex;
    auto s = co_await connect_session(port);
    if (!s) co_return ex;
    (void)co_await imap_read_response(*s);
    // The two trailing spaces belong to the literal; they would be missing on the server's side if
    // the value were trimmed.
    const std::string id = "<abc@example.test>  ";  // 20 bytes
    // (Part lists built beforehand: g++ 12 cannot take a braced list of
    // temporaries across a suspension point.)
    std::vector<CommandPart> search;
    search.push_back(CommandPart::text("HEADER Message-ID"));
    search.push_back(CommandPart::literal(id));
    std::vector<CommandPart> append;
    // These bytes are not to reach the server, which refuses the announcement.
    append.push_back(CommandPart::literal(std::string(5000, 'x')));
    const std::vector<CommandPart> none;
    ex.results.push_back(co_await imap_run_command_with_literals(*s, "UID SEARCH", search));
    ex.results.push_back(co_await imap_run_command_with_literals(*s, "APPEND \"Drafts\"", append));
    ex.results.push_back(co_await imap_run_command_with_literals(*s, "NOOP", none));
    co_return ex;
}

TEST(ImapExchange, SynchronisingLiteralsWaitForTheGoAhead) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        // The text part is joined to the command by a space, and the literal shows only as its
        // size in braces. The client then has to wait for the "+" line.
        auto search = c.expect("UID SEARCH HEADER Message-ID {20}");
        c.send("* 7 EXISTS\r\n+ go ahead\r\n");
        EXPECT_EQ(c.read_bytes(20), "<abc@example.test>  ");
        // After the last literal the client still ends the command line, which reads here as an
        // empty line.
        EXPECT_EQ(c.read_line(), "");
        c.send("* SEARCH 4\r\n" + search.tag + " OK done\r\n");

        auto append = c.expect("APPEND \"Drafts\" {5000}");
        // A tagged NO in place of the "+" refuses the literal. Had the client sent its 5000 bytes
        // anyway, they would arrive ahead of the NOOP expected next.
        c.send(append.tag + " NO [TOOBIG] too big\r\n");

        auto noop = c.expect("NOOP");
        c.send(noop.tag + " OK fine\r\n");
    });
    auto ex = run_task(literal_commands(server.port()));
    ASSERT_EQ(ex.results.size(), 3u);
    expect_result(ex.results[0], true, "OK done", {"* 7 EXISTS", "* SEARCH 4"});
    ASSERT_FALSE(ex.results[1].ok());
    EXPECT_EQ(ex.results[1].error(), "server rejected literal: NO [TOOBIG] too big");
    // The refusal ends only that command; the session goes on.
    expect_result(ex.results[2], true, "OK fine", {});
    // The refused APPEND used up A0002, so the next command goes out as A0003.
    EXPECT_EQ(server.received().back(), "A0003 NOOP");
}

rt::Task<Exchange> silent_server(std::uint16_t port) {
    Exchange ex;
    auto s = co_await connect_session(port);
    if (!s) co_return ex;
    // Set before the greeting is read, so it covers that read as well as the command's.
    s->set_io_timeout(std::chrono::seconds(1));
    (void)co_await imap_read_response(*s);
    ex.results.push_back(co_await imap_run_command(*s, "NOOP"));
    co_return ex;
}

TEST(ImapExchange, ASilentServerEndsInATimeOut) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        c.expect("NOOP");
        c.read_line();  // says nothing until the client gives up
    });
    auto ex = run_task(silent_server(server.port()));
    ASSERT_EQ(ex.results.size(), 1u);
    ASSERT_FALSE(ex.results[0].ok());
    EXPECT_EQ(ex.results[0].error(), "imap read: timed out after 1 s");
}

// --- bounds on one command ------------------------------------------------------

struct Timed {
    // Starts as an error, so a path that stores no result cannot look like success.
    Result<TaggedResult> result = fail("not run");
    double seconds = 0;
};

// One NOOP on a session whose command bound is `command_time` plus one
// second per `min_rate` bytes.
rt::Task<Timed> timed_noop(std::uint16_t port, rt::Duration command_time, std::size_t min_rate) {
    Timed out;
    auto s = co_await connect_session(port);
    if (!s) {
        out.result = fail("connect: " + s.error());
        co_return out;
    }
    (void)co_await imap_read_response(*s);
    s->command_time = command_time;
    s->min_rate = min_rate;
    // Started after the connection and the greeting, so the seconds measure the command alone.
    const auto start = std::chrono::steady_clock::now();
    out.result = co_await imap_run_command(*s, "NOOP");
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return out;
}

TEST(ImapCommandBound, ATricklingServerIsCutOff) {
    // Every byte comes well within the time-out of one read; the answer as a
    // whole takes 4 s.
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto noop = c.expect("NOOP");
        c.trickle("* OK still there\r\n* OK still there\r\n", std::chrono::milliseconds(100));
        c.send(noop.tag + " OK done\r\n");
    });
    // At 8192 bytes a second the 36 trickled bytes earn less than a hundredth of a second, so the
    // bound stays at about its base of 1 s.
    auto out = run_task(timed_noop(server.port(), std::chrono::seconds(1), 8 * 1024));
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error(), "imap read: command not completed within 1 s");
    EXPECT_LT(out.seconds, 3.0);  // long before the trickle ends
}

TEST(ImapCommandBound, ALongAnswerOnASlowLinkEarnsItsTime) {
    // 6000 bytes in 2 s: longer than the bound's base of 1 s, but faster
    // than 2000 bytes a second, which earns 3 s more.
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto noop = c.expect("NOOP");
        const std::string line = "* OK " + std::string(293, 'x') + "\r\n";  // 300 bytes
        for (int i = 0; i < 20; ++i) {
            c.send(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        c.send(noop.tag + " OK done\r\n");
    });
    auto out = run_task(timed_noop(server.port(), std::chrono::seconds(1), 2000));
    ASSERT_TRUE(out.result.ok()) << out.result.error();
    EXPECT_EQ(out.result->untagged.size(), 20u);
    // Above the base of 1 s, which shows that the command outlived it on the time its bytes
    // earned.
    EXPECT_GT(out.seconds, 1.5);
}

TEST(ImapUntaggedBound, ALiteralBeyondTheCommandsBoundIsNotRead) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        c.expect("NOOP");
        // 70000000 is below the 268435456 bytes allowed for a single literal but above the
        // 67108864 allowed for one command's untagged responses. No literal byte follows, so the
        // error has to come from the announcement alone.
        c.send("* 1 FETCH (BODY[] {70000000}\r\n");
        c.read_line();  // sends nothing more until the client gives up
    });
    // The 120 s keep the time bound out of the way, so that the byte bound is the one that ends
    // the command.
    auto out = run_task(timed_noop(server.port(), std::chrono::seconds(120), 8 * 1024));
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error(), "imap read: more than 67108864 bytes of untagged responses for one command");
}

rt::Task<Result<TaggedResult>> list_keeping_list_answers(std::uint16_t port) {
    auto s = co_await connect_session(port);
    if (!s) co_return fail("connect: " + s.error());
    (void)co_await imap_read_response(*s);
    // The last argument names the kind of untagged response to keep. Other kinds are read and
    // dropped, and the completion is handled as usual.
    co_return co_await imap_run_command(*s, "LIST \"\" \"*\"", keep_untagged(UntaggedKind::list));
}

TEST(ImapUntaggedBound, KindsACommandDoesNotReadAreDropped) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto list = c.expect("LIST");
        std::string noise;
        // 1000 rounds of two lines make 2000 responses, well under the limit of 100000, so this
        // noise is dropped without ending the command.
        for (int i = 0; i < 1000; ++i) noise += "* " + std::to_string(i) + " EXISTS\r\n* OK [ALERT] noise\r\n";
        c.send("* LIST () \"/\" A\r\n" + noise + "* list () \"/\" B\r\n" + list.tag + " OK done\r\n");
    });
    auto r = run_task(list_keeping_list_answers(server.port()));
    // The lower-case "* list" is kept too: the kind is matched without regard to case, and the
    // text stays as sent.
    expect_result(r, true, "OK done", {"* LIST () \"/\" A", "* list () \"/\" B"});
}

TEST(ImapUntaggedBound, AFloodEndsTheCommand) {
    // Dropped or kept, every untagged response counts.
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto list = c.expect("LIST");
        std::string flood;
        // Fills the limit with responses of a dropped kind. The single LIST after them is the one
        // too many, before the completion is reached.
        for (std::size_t i = 0; i < kMaxUntaggedResponses; ++i) flood += "* 1 EXISTS\r\n";
        c.send(flood + "* LIST () \"/\" A\r\n" + list.tag + " OK done\r\n");
    });
    auto r = run_task(list_keeping_list_answers(server.port()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "imap read: more than 100000 untagged responses for one command");
}

// --- BYE -----------------------------------------------------------------------

// The reason of a BYE read before the connection went is the error,
// whether the server then closes cleanly or resets the connection (as one
// does that closes with the client's lines unread).
TEST(ImapExchange, AByeBeforeTheCloseGivesItsReason) {
    const struct {
        const char* name;
        void (*close)(test::ScriptedConn&);
    } cases[] = {
        {"closed", [](test::ScriptedConn& c) { c.drop(); }},
        {"reset", [](test::ScriptedConn& c) { c.reset(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The script holds k by reference. That works because the table outlives the server, which
        // is destroyed at the end of each round.
        ScriptedImapServer server([&k](ScriptedConn& c) {
            c.send("* OK ready\r\n");
            c.expect("NOOP");
            c.send("* BYE [UNAVAILABLE] Shutting down\x07 for maintenance\r\n");
            // Let the BYE arrive before the close.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            k.close(c);
        });
        auto out = run_task(timed_noop(server.port(), std::chrono::seconds(120), 8 * 1024));
        ASSERT_FALSE(out.result.ok());
        // The "* BYE " prefix is gone and the bracketed code is kept. The \x07 control character
        // sent after "down" must not reach the error text.
        EXPECT_EQ(out.result.error(), "imap connection closed: [UNAVAILABLE] Shutting down for maintenance");
    }
}

}  // namespace
}  // namespace halvrin::mail
