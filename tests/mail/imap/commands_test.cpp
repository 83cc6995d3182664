// The commands against a scripted server, for answers Dovecot never gives:
// BAD to MOVE, a refused UID EXPUNGE, missing COPYUID/APPENDUID, capabilities
// only in a response code, a refused SPECIAL-USE listing, stray FETCH answers.
#include "mail/imap/auth.hpp"
#include "mail/imap/changes.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/folders.hpp"
#include "mail/imap/select.hpp"

#include "imap_test_util.hpp"
#include "support/scripted_imap.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace halvrin::mail {
namespace {

using test::ScriptedConn;
using test::ScriptedImapServer;
using testing::connect_session;
using testing::run_task;

// (A one-element vector built outside the coroutine body: g++ 12 cannot
// build an initializer list there.)
std::vector<std::string> one(std::string s) {
    std::vector<std::string> v;
    v.push_back(std::move(s));
    return v;
}

// Runs `client` on a fresh session (greeting read) and gives what it reports.
using Client = std::function<rt::Task<std::vector<std::string>>(ImapSession&)>;

// The client is taken by value so that the coroutine's frame owns it while suspended. The session
// lives in the same frame and is passed on by reference, so it lasts until the client has
// finished.
rt::Task<std::vector<std::string>> with_session(std::uint16_t port, Client client) {
    auto s = co_await connect_session(port);
    if (!s) co_return one("connect: " + s.error());
    (void)co_await imap_read_response(*s);
    co_return co_await client(*s);
}

std::vector<std::string> run_client(const ScriptedImapServer& server, Client client) {
    return run_task(with_session(server.port(), std::move(client)));
}

template <class R>
std::string outcome(const R& r) {
    return r.ok() ? "ok" : r.error();
}
// The brackets keep a success without UIDs, "[]", apart from an error, which appears as its bare
// text.
std::string uids_text(const Result<std::vector<std::uint32_t>>& r) {
    if (!r) return r.error();
    std::string out;
    for (auto u : *r) out += (out.empty() ? "" : ",") + std::to_string(u);
    return "[" + out + "]";
}

// Waits for a command that begins with prefix and completes it under the tag the client chose.
// Despite the name, status may also be a NO or BAD answer, and it carries any response code, such
// as "OK [COPYUID ...] Done".
void ok_reply(ScriptedConn& c, std::string_view prefix, std::string_view status = "OK done") {
    auto cmd = c.expect(prefix);
    c.send(cmd.tag + " " + std::string(status) + "\r\n");
}

// --- move ----------------------------------------------------------------------

rt::Task<std::vector<std::string>> move_4_to_9(ImapSession& s) {
    // The UIDs are deliberately unsorted. The client sends them sorted and joined into ranges,
    // "4:6,9", and the new UIDs come back in that ascending order, not in the caller's.
    const std::vector<std::uint32_t> uids = {9, 4, 5, 6};
    auto r = co_await imap_move(s, "INBOX", uids, "Archive");
    co_return one(uids_text(r));
}

// BAD means the server doesn't know MOVE, so doing the same by hand is right. NO means it
// understood and refused, and that refusal must reach the caller. Each case checks both the result
// and the exact lines sent, tags included, so an extra command fails the test.
TEST(ImapMove, FallsBackToCopyFlagAndExpungeOnlyWhenMoveIsUnknown) {
    struct Case {
        const char* name;
        ScriptedImapServer::Script script;
        std::string result;
        std::vector<std::string> lines;  // what the client sent after the greeting
    };
    const Case cases[] = {
        {"BAD: copy, flag, remove by UID",
         [](ScriptedConn& c) {
             c.send("* OK ready\r\n");
             ok_reply(c, "SELECT");
             ok_reply(c, "UID MOVE", "BAD unknown command");
             // COPYUID pairs the two sets in order: 4, 5, 6 and 9 became 201, 202, 203 and 204.
             // The first number, 77, is the destination's UIDVALIDITY and is not part of the
             // result.
             ok_reply(c, "UID COPY", "OK [COPYUID 77 4:6,9 201:204] Done");
             // The originals are marked only after the copy has succeeded, so a failed copy leaves
             // them untouched. UID EXPUNGE comes last because it removes only messages marked
             // \Deleted.
             ok_reply(c, "UID STORE");
             ok_reply(c, "UID EXPUNGE");
         },
         "[201,202,203,204]",
         {"A0001 SELECT \"INBOX\"", "A0002 UID MOVE 4:6,9 \"Archive\"", "A0003 UID COPY 4:6,9 \"Archive\"",
          "A0004 UID STORE 4:6,9 +FLAGS (\\Deleted)", "A0005 UID EXPUNGE 4:6,9"}},
        {"NO: no fallback",
         [](ScriptedConn& c) {
             c.send("* OK ready\r\n");
             ok_reply(c, "SELECT");
             ok_reply(c, "UID MOVE", "NO [TRYCREATE] no such mailbox");
             // Keeps listening after the refusal, so a client that wrongly went on to copy would
             // still have someone reading its command.
             c.read_line();
         },
         "UID MOVE failed: NO [TRYCREATE] no such mailbox",
         {"A0001 SELECT \"INBOX\"", "A0002 UID MOVE 4:6,9 \"Archive\""}},
        {"COPYUID in an untagged OK wins",
         [](ScriptedConn& c) {
             c.send("* OK ready\r\n");
             ok_reply(c, "SELECT");
             auto mv = c.expect("UID MOVE");
             // The two codes give different UIDs on purpose, 31 to 34 and 90 to 93, so the result
             // shows which one was used. The EXPUNGE line between them is the normal notice that a
             // moved message has left the folder.
             c.send("* OK [COPYUID 7 4:6,9 31:34] moved\r\n* 4 EXPUNGE\r\n" + mv.tag +
                    " OK [COPYUID 7 4:6,9 90:93] done\r\n");
         },
         "[31,32,33,34]",
         {"A0001 SELECT \"INBOX\"", "A0002 UID MOVE 4:6,9 \"Archive\""}},
        {"COPYUID only in the completion",
         [](ScriptedConn& c) {
             // With no untagged code present, the one in the tagged completion is used.
             c.send("* OK ready\r\n");
             ok_reply(c, "SELECT");
             ok_reply(c, "UID MOVE", "OK [COPYUID 7 4:6,9 90:93] done");
         },
         "[90,91,92,93]",
         {"A0001 SELECT \"INBOX\"", "A0002 UID MOVE 4:6,9 \"Archive\""}},
        {"no COPYUID at all",
         [](ScriptedConn& c) {
             // A server without UIDPLUS may complete the move and name no UIDs. That counts as
             // success with an empty list, not as an error.
             c.send("* OK ready\r\n");
             ok_reply(c, "SELECT");
             ok_reply(c, "UID MOVE");
         },
         "[]",
         {"A0001 SELECT \"INBOX\"", "A0002 UID MOVE 4:6,9 \"Archive\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server(c.script);
        EXPECT_EQ(run_client(server, move_4_to_9), std::vector<std::string>{c.result});
        EXPECT_EQ(server.received(), c.lines);
    }
}

// --- removal by UID --------------------------------------------------------------

rt::Task<std::vector<std::string>> expunge_5_and_6(ImapSession& s) {
    const std::vector<std::uint32_t> uids = {5, 6};
    auto r = co_await imap_uid_expunge(s, "INBOX", uids);
    co_return one(outcome(r));
}

// Builds the server side for all three cases. After the BAD, the client is expected to ask for
// capabilities and, if UIDPLUS is absent, to search for messages marked \Deleted. The strings are
// captured by value because the script runs after this function has returned.
ScriptedImapServer::Script refused_uid_expunge(std::string capabilities, std::string deleted) {
    return [capabilities, deleted](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        ok_reply(c, "SELECT");
        ok_reply(c, "UID EXPUNGE 5:6", "BAD unknown command");
        auto cap = c.expect("CAPABILITY");
        c.send("* CAPABILITY " + capabilities + "\r\n" + cap.tag + " OK done\r\n");
        // A server that announces UIDPLUS should know UID EXPUNGE, so its refusal is final. The
        // script ends here because no search is expected.
        if (capabilities.find("UIDPLUS") != std::string::npos) return;
        auto search = c.expect("UID SEARCH DELETED");
        c.send("* SEARCH " + deleted + "\r\n" + search.tag + " OK done\r\n");
        // If only the named messages are marked, the next line is the plain EXPUNGE. If others are
        // marked too, no further command is expected and nothing is answered.
        auto next = c.read_line();
        // The tag is the part before the first space: "A0005 EXPUNGE" is answered with "A0005 OK
        // expunged".
        if (next.find(" EXPUNGE") != std::string::npos) c.send(next.substr(0, next.find(' ')) + " OK expunged\r\n");
    };
}

// A plain EXPUNGE takes no UIDs and removes everything marked \Deleted in the folder. It may
// replace UID EXPUNGE only when the marked messages are the ones the caller named.
TEST(ImapUidExpunge, FallsBackOnlyWhenNothingElseWouldBeRemoved) {
    const std::string refusal = "UID EXPUNGE failed: BAD unknown command";
    struct Case {
        const char* name;
        std::string capabilities, deleted;
        std::string result;
        // Whether a line ending in " EXPUNGE" went out. "UID EXPUNGE 5:6" ends in its UIDs and so
        // does not count.
        bool plain_expunge_sent;
    };
    // In the last case the search also finds 8, which the caller didn't name. A plain EXPUNGE
    // would delete it for good, so the client reports the refusal with the reason added.
    const Case cases[] = {
        {"server has UIDPLUS: report, remove nothing", "IMAP4rev1 UIDPLUS", "", refusal, false},
        {"only the named UIDs are marked: plain EXPUNGE", "IMAP4rev1", "5 6", "ok", true},
        {"another message is marked too: report", "IMAP4rev1", "5 6 8",
         refusal + " (other messages in the folder are marked \\Deleted; nothing removed)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server(refused_uid_expunge(c.capabilities, c.deleted));
        EXPECT_EQ(run_client(server, expunge_5_and_6), std::vector<std::string>{c.result});
        const auto lines = server.received();
        const bool sent = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                              return l.size() > 6 && l.substr(l.size() - 8) == " EXPUNGE";
                          }) != lines.end();
        EXPECT_EQ(sent, c.plain_expunge_sent);
    }
}

// --- copy and append without response codes -------------------------------------

rt::Task<std::vector<std::string>> copy_and_append(ImapSession& s) {
    std::vector<std::string> out;
    const std::vector<std::uint32_t> uids = {3};
    out.push_back(uids_text(co_await imap_copy(s, "INBOX", uids, "Archive")));
    const std::vector<std::string> seen = {"seen"}, none;
    auto a1 = co_await imap_append(s, "Drafts", "Subject: x\r\n\r\nhi\r\n", seen);
    // Two levels are unpacked: the outer result says whether the append worked, the inner optional
    // whether the server named a UID. "none" is therefore a success.
    out.push_back(a1 ? (*a1 ? std::to_string(**a1) : "none") : a1.error());
    auto a2 = co_await imap_append(s, "Sent", "Subject: y\r\n\r\nho\r\n", none);
    out.push_back(a2 ? (*a2 ? std::to_string(**a2) : "none") : a2.error());
    co_return out;
}

TEST(ImapCopyAppend, WorkWithoutUidResponseCodes) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        ok_reply(c, "SELECT");
        ok_reply(c, "UID COPY 3 \"Archive\"", "OK copied");
        // The message is 18 bytes long: "Subject: x" is 10, the two line breaks 4 and "hi" with
        // its CRLF 4. The second append passes no flags, so its command has no flag list at all.
        auto a1 = c.expect("APPEND \"Drafts\" (\\Seen) {18}");
        // The client may send the literal only after this continuation line, so leaving it out
        // would have both sides waiting for each other.
        c.send("+ go\r\n");
        c.read_bytes(18);
        // The 18 bytes cover the message alone. This reads the CRLF that ends the APPEND command,
        // which would otherwise be taken for the next command.
        c.read_line();
        // In APPENDUID 77 395 the first number is the folder's UIDVALIDITY and the second the new
        // message's UID, hence "395" in the result.
        c.send(a1.tag + " OK [APPENDUID 77 395] APPEND completed\r\n");
        auto a2 = c.expect("APPEND \"Sent\" {18}");
        c.send("+ go\r\n");
        c.read_bytes(18);
        c.read_line();
        c.send(a2.tag + " OK APPEND completed\r\n");
    });
    EXPECT_EQ(run_client(server, copy_and_append), (std::vector<std::string>{"[]", "395", "none"}));
}

// --- capabilities only in a response code -----------------------------------------

rt::Task<std::vector<std::string>> ask_twice(ImapSession& s) {
    std::vector<std::string> out;
    auto first = co_await imap_capability(s, "move");
    out.push_back(first ? (*first ? "yes" : "no") : first.error());
    // Taken between the two questions. A command sent for the second one would use a new tag and
    // move the counter.
    const auto tags = s.tag_counter;
    auto second = co_await imap_capability(s, "IMAP4rev1");
    out.push_back(second ? (*second ? "yes" : "no") : second.error());
    out.push_back(s.tag_counter == tags ? "not asked again" : "asked again");
    co_return out;
}

// The server lists MOVE, but only inside the completion's response code and not in an untagged
// CAPABILITY line. Both answers are therefore "no", even for IMAP4rev1, and the empty list is
// remembered instead of being asked for again.
TEST(ImapCapability, ListOnlyInTheCompletionCodeCountsAsEmpty) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        ok_reply(c, "CAPABILITY", "OK [CAPABILITY IMAP4rev1 MOVE] done");
        c.read_line();
    });
    EXPECT_EQ(run_client(server, ask_twice), (std::vector<std::string>{"no", "no", "not asked again"}));
}

// --- folder listing ------------------------------------------------------------------

rt::Task<std::vector<std::string>> list(ImapSession& s) {
    std::vector<std::string> out;
    auto folders = co_await imap_list_folders(s);
    if (!folders) co_return one(folders.error());
    for (const auto& f : *folders) {
        // One line per folder: name, role or "-", total, unseen. "Projects - 0 0" is a folder
        // without a role or counts.
        out.push_back(f.name + " " + f.special_use.value_or("-") + " " + std::to_string(f.total) + " " +
                      std::to_string(f.unseen));
    }
    co_return out;
}

TEST(ImapListFolders, FallsBackToPlainListAndPipelinesStatus) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        // The extended LIST is refused with BAD, so the client must repeat it without the RETURN
        // part.
        ok_reply(c, "LIST \"\" \"*\" RETURN (SPECIAL-USE)", "BAD unknown argument");
        auto l = c.expect("LIST \"\" \"*\"");
        // "\\NOSELECT" is in capitals because attributes are compared without regard to case.
        // Projects must still be listed, but no STATUS may be sent for it, as the three expected
        // commands below show.
        c.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
               "* LIST (\\NOSELECT \\HasChildren) \"/\" Projects\r\n"
               "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n"
               "* LIST (\\HasNoChildren) \"/\" \"&AMQ-rger\"\r\n" +
               l.tag + " OK LIST done\r\n");
        // No NAMESPACE offered: every folder is the person's own.
        auto cap = c.expect("CAPABILITY");
        c.send("* CAPABILITY IMAP4rev1\r\n" + cap.tag + " OK done\r\n");
        // Every STATUS line arrives before any answer is sent.
        auto s1 = c.expect("STATUS \"INBOX\" (MESSAGES UNSEEN)");
        auto s2 = c.expect("STATUS \"Sent Items\" (MESSAGES UNSEEN)");
        auto s3 = c.expect("STATUS \"&AMQ-rger\" (MESSAGES UNSEEN)");
        // The middle STATUS is refused. Its folder stays in the list with counts of 0, and the
        // answers on either side still reach their own folders.
        c.send("* STATUS INBOX (MESSAGES 12 UNSEEN 3)\r\n" + s1.tag + " OK done\r\n" + s2.tag +
               " NO not now\r\n* STATUS \"&AMQ-rger\" (MESSAGES 4 UNSEEN 1)\r\n" + s3.tag + " OK done\r\n");
    });
    // Names stay as listed; the order reads them decoded ("Ärger" after "Projects").
    const std::vector<std::string> expected = {"INBOX inbox 12 3", "Sent Items sent 0 0", "Projects - 0 0",
                                               "&AMQ-rger - 4 1"};
    EXPECT_EQ(run_client(server, list), expected);
}

TEST(ImapListFolders, EveryNameGoesOutInItsWireForm) {
    // Names as a conforming server lists them go back unchanged, a name sent
    // as a literal too; names a server should not list (raw UTF-8, a bare
    // "&") go out as modified UTF-7, the one form every command sends, and
    // their answers still count. Roles and order read names decoded; a
    // colleague's Trash gets no role.
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto l = c.expect("LIST \"\" \"*\" RETURN (SPECIAL-USE)");
        // "\xC3\xB6" is a raw UTF-8 "ö" and "R&D" has a bare "&", neither of which is valid in
        // modified UTF-7. The name with quotes comes as a literal of 11 bytes: six q and five
        // quotes.
        c.send("* LIST () \"/\" \"Entw&APw-rfe\"\r\n"
               "* LIST () \"/\" \"Gel\xC3\xB6scht\"\r\n"
               "* LIST () \"/\" \"R&D\"\r\n"
               "* LIST () \"/\" {11}\r\nq\"q\"q\"q\"q\"q\r\n"
               "* LIST () \"/\" \"Other Users/bob/Trash\"\r\n" +
               l.tag + " OK LIST done\r\n");
        auto cap = c.expect("CAPABILITY");
        c.send("* CAPABILITY IMAP4rev1 NAMESPACE\r\n" + cap.tag + " OK done\r\n");
        auto ns = c.expect("NAMESPACE");
        // The three parts are the personal, other users' and shared namespaces. "Other Users/"
        // belongs to the second, which is why the Trash below it is listed with "-" and not as the
        // person's trash.
        c.send(R"(* NAMESPACE (("" "/")) (("Other Users/" "/")) NIL)" "\r\n" + ns.tag + " OK done\r\n");
        auto s1 = c.expect("STATUS \"Entw&APw-rfe\" (MESSAGES UNSEEN)");
        auto s2 = c.expect("STATUS \"Gel&APY-scht\" (MESSAGES UNSEEN)");
        auto s3 = c.expect("STATUS \"R&-D\" (MESSAGES UNSEEN)");
        // Listed as a literal, this name is sent back as a quoted string with each inner quote
        // escaped. Both forms mean the same name.
        auto s4 = c.expect("STATUS \"q\\\"q\\\"q\\\"q\\\"q\\\"q\" (MESSAGES UNSEEN)");
        auto s5 = c.expect("STATUS \"Other Users/bob/Trash\" (MESSAGES UNSEEN)");
        // Some answers spell a name differently from the listing or the command: the folder listed
        // in raw UTF-8 is answered as "Gel&APY-scht", and the one asked for as "R&-D" as "R&D".
        // Each count must still find its folder.
        c.send("* STATUS \"Entw&APw-rfe\" (MESSAGES 1 UNSEEN 0)\r\n" + s1.tag + " OK\r\n" +
               "* STATUS \"Gel&APY-scht\" (MESSAGES 2 UNSEEN 0)\r\n" + s2.tag + " OK\r\n" +
               "* STATUS \"R&D\" (MESSAGES 3 UNSEEN 1)\r\n" + s3.tag + " OK\r\n" +
               "* STATUS {11}\r\nq\"q\"q\"q\"q\"q (MESSAGES 4 UNSEEN 2)\r\n" + s4.tag + " OK\r\n" +
               "* STATUS \"Other Users/bob/Trash\" (MESSAGES 5 UNSEEN 5)\r\n" + s5.tag + " OK\r\n");
    });
    // Folders with a role come first, the rest by name. "q" stands before "R", which a plain byte
    // comparison would reverse, so case is ignored.
    const std::vector<std::string> expected = {"Entw&APw-rfe drafts 1 0", "Gel\xC3\xB6scht trash 2 0",
                                               "Other Users/bob/Trash - 5 5", "q\"q\"q\"q\"q\"q - 4 2",
                                               "R&D - 3 1"};
    EXPECT_EQ(run_client(server, list), expected);
}

TEST(ImapListFolders, AFloodOfUntaggedResponsesEndsTheListing) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        auto l = c.expect("LIST \"\" \"*\" RETURN (SPECIAL-USE)");
        std::string flood;
        // The "<=" makes this one response more than the limit allows: 100001 lines against a
        // limit of 100000. They all name the same folder, because it is the number of responses
        // that counts and not what they list.
        for (std::size_t i = 0; i <= kMaxUntaggedResponses; ++i) flood += "* LIST () \"/\" INBOX\r\n";
        c.send(flood + l.tag + " OK LIST done\r\n");
        c.read_line();
    });
    EXPECT_EQ(run_client(server, list), one("imap read: more than 100000 untagged responses for one command"));
}

// --- header order ----------------------------------------------------------------------

rt::Task<std::vector<std::string>> headers_30_10_20(ImapSession& s) {
    const std::vector<std::uint32_t> uids = {30, 10, 20};
    auto h = co_await imap_fetch_headers(s, uids);
    if (!h) co_return one(h.error());
    std::vector<std::string> out;
    for (const auto& x : *h) out.push_back(std::to_string(x.uid) + " " + x.subject);
    co_return out;
}

// The number in braces must be the exact byte length of the block, or the reader would split the
// answer in the wrong place. For "ten" it is 16: "Subject: ten" is 12 and the two line breaks 4.
std::string header_fetch(std::uint32_t seq, std::uint32_t uid, const std::string& subject) {
    const std::string block = "Subject: " + subject + "\r\n\r\n";
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) RFC822.SIZE 100 " +
           "BODY[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)] {" +
           std::to_string(block.size()) + "}\r\n" + block + ")\r\n";
}

TEST(ImapFetchHeaders, KeepsTheCallersOrder) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        // The request goes out in ascending order, 10,20,30, although the caller asked for 30, 10,
        // 20. Restoring the caller's order is up to the client once the answers are in.
        auto f = c.expect("UID FETCH 10,20,30 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS");
        // 20 was expunged meanwhile; 99 is an answer nobody asked for, and
        // 10 is answered twice.
        c.send(header_fetch(1, 10, "ten") + header_fetch(7, 99, "stray") + header_fetch(3, 30, "thirty") +
               header_fetch(1, 10, "ten again") + f.tag + " OK done\r\n");
    });
    // The second answer for 10 stands next to the first.
    EXPECT_EQ(run_client(server, headers_30_10_20),
              (std::vector<std::string>{"30 thirty", "10 ten", "10 ten again", "99 stray"}));
}

// --- one raw message ---------------------------------------------------------------------

rt::Task<std::vector<std::string>> raw_7(ImapSession& s) {
    auto m = co_await imap_fetch_raw(s, "INBOX", 7);
    if (!m) co_return one(m.error());
    std::vector<std::string> out;
    out.push_back(m->raw);
    // Every flag but the last adds a trailing space, so the expected text for two flags is "seen
    // forwarded " and for none it is empty.
    out.push_back(std::string(m->flags.seen ? "seen " : "") + (m->flags.forwarded ? "forwarded " : "") +
                  (m->flags.flagged ? "flagged " : "") + (m->flags.deleted ? "deleted" : ""));
    out.push_back(m->size ? std::to_string(*m->size) : "no size");
    co_return out;
}

TEST(ImapFetchRaw, TakesTheFirstAnswerWithABody) {
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> expected;
    };
    // Items of a FETCH may come in any order and the body in several forms, so flags after the
    // literal and a quoted body with escapes must work too. In the third case the flags belong to
    // UID 6 and must not leak into the result for 7. NIL means there is no body, so it gives the
    // same error as an answer without one.
    const Case cases[] = {
        {"flags and size before the literal",
         "* 3 FETCH (UID 7 FLAGS (\\Seen $Forwarded) RFC822.SIZE 2048 BODY[] {5}\r\nhello)\r\n",
         {"hello", "seen forwarded ", "2048"}},
        {"flags after the literal, no size",
         "* 3 FETCH (UID 7 BODY[] {5}\r\nhello FLAGS (\\Deleted))\r\n",
         {"hello", "deleted", "no size"}},
        {"an EXISTS and a flags-only FETCH first",
         "* 9 EXISTS\r\n* 2 FETCH (UID 6 FLAGS (\\Flagged))\r\n* 3 FETCH (UID 7 BODY[] {2}\r\nhi)\r\n",
         {"hi", "", "no size"}},
        {"a small body as a quoted string", "* 3 FETCH (UID 7 BODY[] \"hi \\\"x\\\"\" RFC822.SIZE 6)\r\n",
         {"hi \"x\"", "", "6"}},
        {"no literal at all", "* 3 FETCH (UID 7 FLAGS ())\r\n", {"message body not found"}},
        {"a body of NIL", "* 3 FETCH (UID 7 BODY[] NIL)\r\n", {"message body not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = c.answer;
        ScriptedImapServer server([answer](ScriptedConn& conn) {
            conn.send("* OK ready\r\n");
            ok_reply(conn, "SELECT \"INBOX\"");
            // BODY.PEEK[] fetches the whole message without setting \Seen. The server still labels
            // the answer BODY[], without PEEK, as the cases above do.
            auto f = conn.expect("UID FETCH 7 (UID FLAGS RFC822.SIZE BODY.PEEK[])");
            conn.send(answer + f.tag + " OK done\r\n");
        });
        EXPECT_EQ(run_client(server, raw_7), c.expected);
    }
}

}  // namespace
}  // namespace halvrin::mail
