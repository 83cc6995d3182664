// The mail commands' failure paths against a scripted server: each command's
// error text, what went out on the wire (a selected mailbox left with
// UNSELECT after every step, failed or not, so the session can be kept;
// nothing after a refused deciding step), and the bounded wait on a silent
// server.
#include "mail/commands/change.hpp"
#include "mail/commands/folder_commands.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/read.hpp"
#include "mail/commands/search.hpp"

#include "support/run_task.hpp"
#include "support/scripted_imap.hpp"
#include "support/test_ca.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace halvrin::mail {
namespace {

using test::ScriptedConn;
using test::ScriptedImapServer;

using Call = std::function<rt::Task<Result<std::string>>(const AccountConfig&, const MailSecrets&)>;

// The fixed id "acc" is the key under which the session pool is emptied after a run: run_case
// passes account.id, the batch test writes the literal. Changing it here alone would leave that
// test's session in the pool.
AccountConfig scripted_account(std::uint16_t port) {
    AccountConfig a;
    a.id = "acc";
    a.email = "user@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.server_ca_pem = test::TestCa::shared().ca_pem;
    return a;
}

// Login goes by OAuth token, so the handshake shows up as an AUTHENTICATE line, which the tests
// filter out before they compare what was sent.
MailSecrets token_secrets() {
    MailSecrets s;
    s.oauth = TokenSet{"token", std::nullopt, 4102444800, std::nullopt, {}, "https://id.example", "client"};
    return s;
}

// Expects a command starting with `prefix`, sends `untagged` and then the
// completion `status`.
void answer(ScriptedConn& c, std::string_view prefix, std::string_view untagged, std::string_view status) {
    // The tag is the client's choice and is known only once the command has been read. The
    // completion has to repeat it, and untagged data has to go out before it, since the tagged
    // line ends the command.
    auto cmd = c.expect(prefix);
    c.send(untagged);
    c.send(cmd.tag + " " + std::string(status) + "\r\n");
}
// For steps whose answer carries no data; a test that needs hits, capabilities or a refusal calls
// answer() itself.
void ok(ScriptedConn& c, std::string_view prefix) { answer(c, prefix, "", "OK done"); }
// What the frame sends once the work is done: UNSELECT when a mailbox is
// selected (the session is then kept), LOGOUT when the session is not kept,
// nothing for a kept session with no mailbox selected. A kept session is
// closed when run_case lets the pool go of it.
void session_end(ScriptedConn& c) {
    // A loop, because one session may end with UNSELECT alone, with UNSELECT and then LOGOUT, or
    // with neither. After an UNSELECT it reads on until the client closes or logs out.
    for (;;) {
        const auto line = c.read_line();
        // Checked before the line is looked at: when the client has gone, what read_line returned
        // is no command and must not be reported as an unexpected one.
        if (c.closed()) return;
        const auto space = line.find(' ');
        // With no blank in the line, `space` is npos: the whole line becomes the tag, the text
        // stays empty, and the line ends in the failure branch below.
        const auto tag = line.substr(0, space);
        const auto text = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (text == "UNSELECT") {
            c.send(tag + " OK unselected\r\n");
        } else if (text == "LOGOUT") {
            // The untagged BYE comes before the tagged OK, the order IMAP gives for LOGOUT.
            c.send("* BYE bye\r\n" + tag + " OK bye\r\n");
            return;
        } else {
            // This is how a case proves that nothing follows a refused deciding step: a further
            // command matches neither name and fails the test. It gets no answer, so the script
            // ends here.
            ADD_FAILURE() << "unexpected at the end of a session: " << line;
            return;
        }
    }
}

// One command the server expects (by how it starts) and its answer.
struct Step {
    // Not explicit, and with defaults for the last two, so that tables can write {"SELECT"} for a
    // plain success and {"SELECT", "", "NO ..."} for a refusal. The empty middle string is needed
    // to reach the status.
    Step(std::string prefix, std::string untagged = "", std::string status = "OK done")
        : prefix(std::move(prefix)), untagged(std::move(untagged)), status(std::move(status)) {}
    std::string prefix;
    std::string untagged;
    std::string status;
};
// The server answers the steps in order, then what the frame sends at the
// end of the session.
ScriptedImapServer::Script steps(std::vector<Step> list) {
    // The list is moved into the closure, since the script runs long after steps() has returned.
    return [list = std::move(list)](ScriptedConn& c) {
        // Strictly in order: a client that sends its commands in another sequence meets the wrong
        // prefix in expect().
        for (const auto& s : list) answer(c, s.prefix, s.untagged, s.status);
        session_end(c);
    };
}

// Value and error share one string, so a table row needs a single expected text for either result.
struct Outcome {
    std::string text;                // the value, or "error: " and the text
    std::vector<std::string> lines;  // the client's lines after AUTHENTICATE, without tags
};

// Runs one command against a server of its own: start the server, run the call to its end, close
// the pooled session, wait for the script, then collect the lines. Closing must come before
// waiting, because session_end of a kept session returns only when the connection closes.
Outcome run_case(const Call& call, const ScriptedImapServer::Script& script) {
    // The script is captured by reference. That holds because the server is a local of this
    // function and the caller's script outlives the call.
    ScriptedImapServer server([&script](ScriptedConn& c) {
        test::greet_and_accept_login(c);
        script(c);
    });
    // Named locals rather than temporaries: the call takes both by reference, and the account's id
    // is needed again afterwards.
    const auto account = scripted_account(server.port());
    const auto secrets = token_secrets();
    auto r = test::run_task(call(account, secrets));
    // The pool is shared by the whole process and every case uses the same account id. Without
    // this a kept session would stay open past its case, and the wait below would run through all
    // its 500 rounds of 10 ms.
    SessionPool::shared().drop_account(account.id);
    // The last line (an UNSELECT is sent without waiting for its answer)
    // may still be on its way: the script ends once the connection closes.
    for (int i = 0; i < 500 && server.finished() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Outcome out{r ? *r : "error: " + r.error(), {}};
    for (const auto& line : server.received()) {
        // Cuts the tag. For a line without a blank, find gives npos and npos + 1 wraps to 0, so
        // the line is kept whole; the empty line that closes an APPEND literal thus appears as ""
        // in the expected lists.
        const auto text = line.substr(line.find(' ') + 1);
        // The login is the same for each case and says nothing about the command under test.
        if (text.starts_with("AUTHENTICATE")) continue;
        out.lines.push_back(text);
    }
    return out;
}

// Filled by position in the tables, so the order of the fields matters. `lines` is the complete
// list of what the client may send, not a selection: one command too many fails the case as surely
// as one too few.
struct Case {
    const char* name;
    Call call;
    ScriptedImapServer::Script script;
    std::string expected;
    std::vector<std::string> lines;
};

// Uses EXPECT, not ASSERT, so a failing row does not hide the rows after it; the name tells which
// one it was.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto got = run_case(c.call, c.script);
        EXPECT_EQ(got.text, c.expected) << c.name;
        EXPECT_EQ(got.lines, c.lines) << c.name;
    }
}

// The form tried first. When the server refuses it, with BAD or NO, the client falls back to
// kPlainList, and only the second refusal becomes the command's error.
const std::string kList = R"(LIST "" "*" RETURN (SPECIAL-USE))";
// The capabilities of a server without NAMESPACE: asked once after the first
// listing of a session.
const std::string kNoNamespace = "* CAPABILITY IMAP4rev1\r\n";
const std::string kPlainList = R"(LIST "" "*")";

// None of these commands selects a mailbox, so no UNSELECT appears in the expected lines, not even
// after the failed listing. That failure also ends the command before CAPABILITY, which is asked
// only after a listing that succeeded.
TEST(MailCommandFrame, ListingAndConnectionTest) {
    check({
        {"both LIST forms refused: the session is kept",
         [](auto& a, auto& s) { return mail_list_folders(a, s); },
         steps({{"LIST", "", "BAD unknown option"}, {"LIST", "", "NO listing not allowed"}}),
         "error: LIST failed: NO listing not allowed",
         {kList, kPlainList}},
        {"the connection closes after the listing: the listing stands",
         [](auto& a, auto& s) { return mail_list_folders(a, s); },
         [](ScriptedConn& c) {
             // INBOX carries no special-use attribute here, yet the answer gives it the role
             // "inbox".
             answer(c, "LIST", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "OK listed");
             // No NAMESPACE among the capabilities, so the client goes straight on to STATUS.
             answer(c, "CAPABILITY", kNoNamespace, "OK done");
             // MESSAGES becomes "total" and UNSEEN "unseen" in the folder's entry: 3 and 1.
             answer(c, "STATUS", "* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\n", "OK status");
             // Closes the connection instead of running session_end. All the answers are already
             // with the client, so losing the session must not turn the finished listing into an
             // error.
             c.drop();
         },
         R"([{"name":"INBOX","delimiter":"/","attributes":["\\HasNoChildren"],"unseen":1,"total":3,"special_use":"inbox"}])",
         {kList, "CAPABILITY", R"(STATUS "INBOX" (MESSAGES UNSEEN))"}},
        {"connection test", [](auto& a, auto& s) { return mail_test_connection(a, s); },
         [](ScriptedConn& c) {
             // A single NOOP after the login is the whole test; its OK gives "true".
             ok(c, "NOOP");
             session_end(c);
         },
         "true", {"NOOP"}},
    });
}

// Giving a session back costs no round trip: its UNSELECT's answer is read
// by the next command. A server without UNSELECT refuses it; that session
// then gets LOGOUT and the next command a new one, and both answer.
TEST(MailCommandFrame, AServerWithoutUnselectGivesEachCommandItsOwnSession) {
    // The same script serves both connections. On the first, session_end meets the LOGOUT; on the
    // second it sees only the close that drop_account causes.
    ScriptedImapServer server([](ScriptedConn& c) {
        test::greet_and_accept_login(c);
        ok(c, "SELECT");
        // One hit, while page 1 of size 10 skips the first ten: the page is empty and no FETCH
        // goes out, which keeps the script short.
        answer(c, "UID SEARCH", "* SEARCH 4\r\n", "OK searched");
        // Answered by hand, because session_end would accept the UNSELECT with OK.
        answer(c, "UNSELECT", "", "BAD Unknown command");
        session_end(c);
    });
    const auto account = scripted_account(server.port());
    const auto secrets = token_secrets();
    // Two rounds are needed: the refusal is noticed only when the second command takes the session
    // up again, and that command must still answer as if nothing had happened.
    for (int i = 0; i < 2; ++i) {
        auto r = test::run_task(mail_list_messages(account, secrets, "INBOX", 1, 10));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "[]");
    }
    // Closes the second session, whose refusal no later command reads. That is why the expected
    // lines hold one LOGOUT and not two.
    SessionPool::shared().drop_account(account.id);
    // Waits for both connections, for at most 500 times 10 ms; comparing earlier could miss the
    // last UNSELECT.
    for (int i = 0; i < 500 && server.finished() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    for (const auto& line : server.received()) {
        const auto text = line.substr(line.find(' ') + 1);
        if (!text.starts_with("AUTHENTICATE")) lines.push_back(text);
    }
    // Seven lines are expected: these three, the LOGOUT, and the three again. The LOGOUT stands
    // before the second SELECT, so the old session is given up before the new one does any work.
    const std::vector<std::string> one = {R"(SELECT "INBOX")", "UID SEARCH ALL", "UNSELECT"};
    std::vector<std::string> expected = one;
    expected.push_back("LOGOUT");
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(lines, expected);
}

// A refused SELECT leaves nothing selected, so no UNSELECT follows it; a failure after a
// successful SELECT still ends with one. Page sizes are held between 1 and 200: page 1 of size 0
// skips one message, which is all there is. The largest page would skip 4294967295 * 200 =
// 858993459000, more than 32 bits hold, and must still count as past the end. Hits 3, 10 and 4 are
// fetched as the sorted set 3:4,10.
TEST(MailReadCommands, FailureTexts) {
    check({
        {"a folder that does not exist",
         [](auto& a, auto& s) { return mail_list_messages(a, s, "Nope", 0, 50); },
         steps({{"SELECT", "", "NO [NONEXISTENT] Mailbox doesn't exist: Nope"}}),
         "error: SELECT Nope failed: NO [NONEXISTENT] Mailbox doesn't exist: Nope",
         {R"(SELECT "Nope")"}},
        {"search refused",
         [](auto& a, auto& s) { return mail_list_messages(a, s, "INBOX", 0, 50); },
         steps({{"SELECT"}, {"UID SEARCH", "", "BAD search broken"}}),
         "error: UID SEARCH failed: BAD search broken",
         {R"(SELECT "INBOX")", "UID SEARCH ALL", "UNSELECT"}},
        {"a page past the end: no FETCH",
         [](auto& a, auto& s) { return mail_list_messages(a, s, "INBOX", 1, 0); },
         steps({{"SELECT"}, {"UID SEARCH", "* SEARCH 7\r\n", "OK searched"}}),
         "[]",
         {R"(SELECT "INBOX")", "UID SEARCH ALL", "UNSELECT"}},
        {"a server without UNSELECT: the command's answer stands",
         [](auto& a, auto& s) { return mail_list_messages(a, s, "INBOX", 0, 10); },
         [](ScriptedConn& c) {
             // An empty SEARCH answer means no FETCH. The refused UNSELECT comes after the command
             // has its result, and the session is dropped before another command could read the
             // refusal, so neither an error nor a LOGOUT shows up.
             ok(c, "SELECT");
             answer(c, "UID SEARCH", "* SEARCH\r\n", "OK searched");
             answer(c, "UNSELECT", "", "BAD Unknown command");
             session_end(c);
         },
         "[]",
         {R"(SELECT "INBOX")", "UID SEARCH ALL", "UNSELECT"}},
        {"the largest page: the skip is held, no FETCH",
         [](auto& a, auto& s) { return mail_list_messages(a, s, "INBOX", 4294967295u, 200); },
         steps({{"SELECT"}, {"UID SEARCH", "* SEARCH 1 2 3\r\n", "OK searched"}}),
         "[]",
         {R"(SELECT "INBOX")", "UID SEARCH ALL", "UNSELECT"}},
        {"header fetch refused; page size 500 counts as 200, newest first",
         [](auto& a, auto& s) { return mail_list_messages(a, s, "INBOX", 0, 500); },
         steps({{"SELECT"},
                {"UID SEARCH", "* SEARCH 3 10 4\r\n", "OK searched"},
                {"UID FETCH", "", "NO fetch refused"}}),
         "error: UID FETCH headers failed: NO fetch refused",
         {R"(SELECT "INBOX")", "UID SEARCH ALL",
          "UID FETCH 3:4,10 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID "
          "IN-REPLY-TO REFERENCES)])",
          "UNSELECT"}},
        {"no such message",
         [](auto& a, auto& s) { return mail_fetch_message(a, s, "INBOX", 99); },
         steps({{"SELECT"}, {"UID FETCH 99"}}),
         "error: message body not found",
         {R"(SELECT "INBOX")", "UID FETCH 99 (UID FLAGS RFC822.SIZE BODY.PEEK[])", "UNSELECT"}},
        {"body fetch refused",
         [](auto& a, auto& s) { return mail_fetch_raw(a, s, "INBOX", 5); },
         steps({{"SELECT"}, {"UID FETCH", "", "NO gone"}}),
         "error: UID FETCH body failed: NO gone",
         {R"(SELECT "INBOX")", "UID FETCH 5 (UID FLAGS RFC822.SIZE BODY.PEEK[])", "UNSELECT"}},
        {"no selector: refused after the session opened, nothing fetched",
         [](auto& a, auto& s) { return mail_fetch_attachment(a, s, "INBOX", 5, {}); },
         session_end,
         "error: index, part_id oder content_id erforderlich",
         {}},
    });
}

// The trash is marked by its \Trash attribute. In kSharedTrashes no folder has that mark, so there
// the choice rests on names and namespaces.
const std::string kTrashList = "* LIST (\\HasNoChildren \\Trash) \"/\" Papierkorb\r\n";
// A colleague's and a shared trash, on a server whose personal folders lie
// under "INBOX.".
const std::string kSharedTrashes =
    "* LIST (\\HasChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren) \".\" user.bob.Trash\r\n"
    "* LIST (\\HasNoChildren) \".\" Abteilung.Papierkorb\r\n* LIST (\\HasNoChildren) \".\" Trash\r\n";

// The affected count is the length of the caller's list, while the set on the wire is sorted and
// free of duplicates: {9, 3, 4, 5, 9} goes out as 3:5,9, counts 5 and yields four new UIDs. Delete
// always lists the folders first, even for a permanent delete or an empty list. With "INBOX." as
// the personal prefix, trashes outside it are passed over and "INBOX.Trash" is used unlisted. The
// trash is recognised in any letter case, but SELECT keeps the caller's spelling.
TEST(MailChangeCommands, FailureTextsAndWire) {
    check({
        {"a flag name in other case goes out unchanged",
         [](auto& a, auto& s) { return mail_set_flag(a, s, "INBOX", 42, "Seen", false); },
         steps({{"SELECT"}, {"UID STORE", "", "NO [READ-ONLY] read-only"}}),
         "error: UID STORE failed: NO [READ-ONLY] read-only",
         {R"(SELECT "INBOX")", "UID STORE 42 -FLAGS (Seen)", "UNSELECT"}},
        {"no UIDs: only the count, nothing sent",
         [](auto& a, auto& s) { return mail_store_flags(a, s, "INBOX", {}, {"seen"}, true); },
         session_end, "0", {}},
        {"no flags: the count of UIDs, nothing sent",
         [](auto& a, auto& s) { return mail_store_flags(a, s, "INBOX", {1, 2, 2}, {}, true); },
         session_end, "3", {}},
        {"flags translated in order",
         [](auto& a, auto& s) {
             // One of each kind: "flagged" gets its backslash, "\Seen" already has one and passes
             // unchanged, "forwarded" becomes the keyword $Forwarded.
             return mail_store_flags(a, s, "INBOX", {7}, {"flagged", "\\Seen", "forwarded"}, true);
         },
         steps({{"SELECT"}, {"UID STORE"}}),
         "1",
         {R"(SELECT "INBOX")", "UID STORE 7 +FLAGS (\\Flagged \\Seen $Forwarded)", "UNSELECT"}},
        {"move refused with NO",
         [](auto& a, auto& s) { return mail_move_messages(a, s, "INBOX", "Archive", {3}); },
         steps({{"SELECT"}, {"UID MOVE", "", "NO [TRYCREATE] no such mailbox"}}),
         "error: UID MOVE failed: NO [TRYCREATE] no such mailbox",
         {R"(SELECT "INBOX")", R"(UID MOVE 3 "Archive")", "UNSELECT"}},
        {"copy: the set, the affected count with duplicates, COPYUID's new UIDs",
         [](auto& a, auto& s) { return mail_copy_messages(a, s, "INBOX", "Archive", {9, 3, 4, 5, 9}); },
         steps({{"SELECT"}, {"UID COPY", "", "OK [COPYUID 77 3:5,9 100:103] copied"}}),
         R"({"affected":5,"newUids":[100,101,102,103]})",
         {R"(SELECT "INBOX")", R"(UID COPY 3:5,9 "Archive")", "UNSELECT"}},
        {"move of one message answers null",
         [](auto& a, auto& s) { return mail_move_message(a, s, "INBOX", "Archive", 3); },
         steps({{"SELECT"}, {"UID MOVE", "* OK [COPYUID 77 3 50] moved\r\n", "OK done"}}),
         "null",
         {R"(SELECT "INBOX")", R"(UID MOVE 3 "Archive")", "UNSELECT"}},
        {"delete: a failed listing stops even a permanent delete",
         [](auto& a, auto& s) { return mail_delete_messages(a, s, "INBOX", {1}, true); },
         steps({{"LIST", "", "NO no"}, {"LIST", "", "NO still no"}}),
         "error: LIST failed: NO still no",
         {kList, kPlainList}},
        {"delete of no UIDs lists the folders only",
         [](auto& a, auto& s) { return mail_delete_messages(a, s, "INBOX", {}, false); },
         steps({{"LIST", kTrashList, "OK listed"}, {"CAPABILITY", kNoNamespace}}),
         R"({"affected":0,"newUids":[]})",
         {kList, "CAPABILITY"}},
        {"delete moves to the server's trash",
         [](auto& a, auto& s) { return mail_delete_messages(a, s, "INBOX", {4}, false); },
         steps({{"LIST", kTrashList, "OK listed"}, {"CAPABILITY", kNoNamespace}, {"SELECT"},
                {"UID MOVE", "", "OK [COPYUID 5 4 11] moved"}}),
         R"({"affected":1,"newUids":[11]})",
         {kList, "CAPABILITY", R"(SELECT "INBOX")", R"(UID MOVE 4 "Papierkorb")", "UNSELECT"}},
        {"delete: a colleague's and a shared trash are not the person's, whose own one is not listed yet",
         [](auto& a, auto& s) { return mail_delete_messages(a, s, "INBOX", {4}, false); },
         steps({{"LIST", kSharedTrashes, "OK listed"},
                {"CAPABILITY", "* CAPABILITY IMAP4rev1 NAMESPACE\r\n"},
                {"NAMESPACE", R"(* NAMESPACE (("INBOX." ".")) (("user." ".")) (("" ".")))" "\r\n"},
                {"SELECT"},
                {"UID MOVE", "", "OK [COPYUID 5 4 11] moved"}}),
         R"({"affected":1,"newUids":[11]})",
         {kList, "CAPABILITY", "NAMESPACE", R"(SELECT "INBOX")", R"(UID MOVE 4 "INBOX.Trash")", "UNSELECT"}},
        {"delete: NAMESPACE refused: every folder counts as the person's",
         [](auto& a, auto& s) { return mail_delete_messages(a, s, "INBOX", {4}, false); },
         steps({{"LIST", kSharedTrashes, "OK listed"},
                {"CAPABILITY", "* CAPABILITY IMAP4rev1 NAMESPACE\r\n"},
                {"NAMESPACE", "", "BAD not now"},
                {"SELECT"},
                {"UID MOVE", "", "OK moved"}}),
         R"({"affected":1,"newUids":[]})",
         {kList, "CAPABILITY", "NAMESPACE", R"(SELECT "INBOX")", R"(UID MOVE 4 "Abteilung.Papierkorb")", "UNSELECT"}},
        {"delete in the trash itself (other case) flags and removes",
         [](auto& a, auto& s) { return mail_delete_messages(a, s, "PAPIERKORB", {4}, false); },
         steps({{"LIST", kTrashList, "OK listed"}, {"CAPABILITY", kNoNamespace}, {"SELECT"}, {"UID STORE"}, {"UID EXPUNGE"}}),
         R"({"affected":1,"newUids":[]})",
         {kList, "CAPABILITY", R"(SELECT "PAPIERKORB")", "UID STORE 4 +FLAGS (\\Deleted)", "UID EXPUNGE 4", "UNSELECT"}},
    });
}

// A server that accepts every command; for each UID COPY or MOVE it reports
// new UIDs from 100000 on, counting across the batches.
void accept_all(ScriptedConn& c) {
    // Kept outside the loop so that the numbers run on from one batch to the next; the test can
    // then tell whether the batches' answers were joined in order.
    std::uint32_t next = 100000;
    for (;;) {
        const auto line = c.read_line();
        if (c.closed()) return;
        const auto tag = line.substr(0, line.find(' '));
        const auto text = line.substr(tag.size() + 1);
        if (text.starts_with("UID COPY ") || text.starts_with("UID MOVE ")) {
            // Both verbs with their trailing blank are 9 characters long, so the set starts at 9
            // and ends at the blank before the folder's name.
            const auto set = text.substr(9, text.find(' ', 9) - 9);
            // The set is expanded to count it, because COPYUID has to report as many new UIDs as
            // source UIDs.
            const auto n = static_cast<std::uint32_t>(parse_uid_set(set).size());
            // The range is inclusive, hence the - 1: three UIDs at next = 100000 give
            // 100000:100002, and the following batch starts at 100003.
            c.send(fmt::format("{} OK [COPYUID 1 {} {}:{}] done\r\n", tag, set, next, next + n - 1));
            next += n;
        } else {
            // LIST gets a bare OK too, so the delete command sees a listing without any folder; a
            // permanent delete must work all the same.
            c.send(tag + " OK done\r\n");
        }
        // Only after the OK has been sent, so that the client gets its answer to the LOGOUT.
        if (text == "LOGOUT") return;
    }
}

// Runs each UID command with 20,000 UIDs and reads the sets back from the wire. The limit is
// checked on every line, the completeness of the UIDs only on lines with the case's verb.
TEST(MailChangeCommands, LongUidListsGoOutInBatchesWithinTheLineLimit) {
    // Every other UID: no ranges, the longest sets for their count.
    std::vector<std::uint32_t> uids;
    // From 1000001 to 1039999 in steps of two: 20,000 UIDs of seven digits. With a comma each that
    // is about 160,000 bytes, some twenty lines of 8192 at the least.
    for (std::uint32_t u = 1000001; u < 1040000; u += 2) uids.push_back(u);
    // A long flag list leaves less room for the UIDs on each line.
    std::vector<std::string> flags;
    // Sixty names of 14 characters and the blanks between them take 899 bytes of each STORE line.
    // The move case does the same with a folder name of 3000 characters.
    for (int i = 0; i < 60; ++i) flags.push_back(fmt::format("$Keyword{:06}", i));
    // Hides the outer Case within this test: what matters here is the verb to look for and the
    // beginning of the answer, not a full list of lines.
    struct Case {
        const char* name;
        Call call;
        std::string verb;
        std::string expected_prefix;
    };
    // Also serves as the mark, further down, of the two cases whose answers carry new UIDs.
    const std::string moved = R"({"affected":20000,"newUids":[100000,100001,)";
    const Case cases[] = {
        {"store", [&](auto& a, auto& s) { return mail_store_flags(a, s, "INBOX", uids, flags, true); }, "UID STORE ",
         "20000"},
        {"move", [&](auto& a, auto& s) { return mail_move_messages(a, s, "INBOX", std::string(3000, 'm'), uids); },
         "UID MOVE ", moved},
        {"copy", [&](auto& a, auto& s) { return mail_copy_messages(a, s, "INBOX", "Archive", uids); }, "UID COPY ",
         moved},
        {"permanent delete", [&](auto& a, auto& s) { return mail_delete_messages(a, s, "INBOX", uids, true); },
         "UID EXPUNGE ", R"({"affected":20000,"newUids":[]})"},
    };
    for (const auto& c : cases) {
        ScriptedImapServer server([](ScriptedConn& conn) {
            test::greet_and_accept_login(conn);
            accept_all(conn);
        });
        // The account and the secrets are temporaries passed by reference. They live until the end
        // of this full expression, and run_task finishes the call within it; splitting the line
        // would leave the task with dangling references.
        auto r = test::run_task(c.call(scripted_account(server.port()), token_secrets()));
        SessionPool::shared().drop_account("acc");
        // Ends the whole test, not just this case, since the answer is read from here on.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        // Only the beginning is compared and printed, as the move and copy answers list 20,000
        // UIDs.
        EXPECT_TRUE(r->starts_with(c.expected_prefix)) << c.name << ": " << r->substr(0, 200);
        std::vector<std::uint32_t> sent;
        std::size_t batches = 0;
        for (const auto& line : server.received()) {
            // The + 2 is for the CRLF, which the received lines do not include; the tag is part of
            // the line and counts as well.
            EXPECT_LE(line.size() + 2, 8192u) << c.name;
            const auto text = line.substr(line.find(' ') + 1);
            // For the permanent delete this leaves out the UID STORE lines that set \Deleted; they
            // are held to the length limit but their sets are not collected.
            if (!text.starts_with(c.verb)) continue;
            ++batches;
            // After UID EXPUNGE no blank follows the set: find gives npos, the count stays huge,
            // and substr stops at the end of the line.
            const auto set = text.substr(c.verb.size(), text.find(' ', c.verb.size()) - c.verb.size());
            for (auto u : parse_uid_set(set)) sent.push_back(u);
        }
        // Guards the test itself: if everything fitted on a few lines, the checks of the batches
        // would prove little.
        EXPECT_GT(batches, 10u) << c.name;
        // Compares the order too: no UID may be lost, sent twice or moved across a batch boundary.
        EXPECT_EQ(sent, uids) << c.name;
        // The new UIDs of all batches, joined in order.
        if (c.expected_prefix == moved) {
            auto all = nlohmann::json::parse(*r)["newUids"];
            ASSERT_EQ(all.size(), uids.size()) << c.name;
            // The last one is 100000 + 20000 - 1 = 119999, which comes out only if each batch's
            // UIDs were added after those of the batch before.
            EXPECT_EQ(all.back(), 100000 + uids.size() - 1) << c.name;
        }
    }
}

// A thousand names of 21 characters with blanks between them make 21,999 bytes, far over the 8192
// of a line, so not even a single UID fits beside them.
TEST(MailChangeCommands, AFlagListThatLeavesNoRoomIsRefusedBeforeAnythingIsSent) {
    std::vector<std::string> flags(1000, "$AVeryLongKeywordName");
    const auto got = run_case([&flags](auto& a, auto& s) { return mail_store_flags(a, s, "INBOX", {1}, flags, true); },
                              session_end);
    // Only the beginning of the text is fixed here.
    EXPECT_TRUE(got.text.starts_with("error: UID STORE: command line too long")) << got.text;
    // Not even a SELECT: the length is worked out before the mailbox is touched.
    EXPECT_EQ(got.lines, std::vector<std::string>{});
}

// What decides is the main command; SUBSCRIBE and UNSUBSCRIBE may be refused without changing the
// answer. Their place differs: after CREATE and RENAME, but before DELETE. So a failed delete has
// already unsubscribed the folder, while a failed create or rename sends nothing more. STATUS
// reads the first untagged answer whatever mailbox it names, and a missing UNSEEN counts as 0.
TEST(MailFolderCommands, FailureTextsAndWire) {
    check({
        {"an empty name refused: two blanks in the text, no SUBSCRIBE",
         [](auto& a, auto& s) { return mail_folder_create(a, s, ""); },
         steps({{"CREATE", "", "NO [CANNOT] Invalid mailbox name"}}),
         "error: CREATE  failed: NO [CANNOT] Invalid mailbox name",
         {R"(CREATE "")"}},
        {"a refused SUBSCRIBE still counts as created; the name in modified UTF-7, quotes escaped",
         [](auto& a, auto& s) { return mail_folder_create(a, s, "Gr\xc3\xb6\xc3\x9f" "e \"x\""); },
         steps({{"CREATE"}, {"SUBSCRIBE", "", "NO no subscriptions here"}}),
         "null",
         {R"(CREATE "Gr&APYA3w-e \"x\"")", R"(SUBSCRIBE "Gr&APYA3w-e \"x\"")"}},
        {"a refused rename names the old folder only",
         [](auto& a, auto& s) { return mail_folder_rename(a, s, "Old", "New"); },
         steps({{"RENAME", "", "NO [ALREADYEXISTS] exists"}}),
         "error: RENAME Old failed: NO [ALREADYEXISTS] exists",
         {R"(RENAME "Old" "New")"}},
        {"after a rename the old name is unsubscribed, the new one subscribed",
         [](auto& a, auto& s) { return mail_folder_rename(a, s, "Old", "New"); },
         steps({{"RENAME"}, {"UNSUBSCRIBE", "", "BAD whatever"}, {"SUBSCRIBE"}}),
         "null",
         {R"(RENAME "Old" "New")", R"(UNSUBSCRIBE "Old")", R"(SUBSCRIBE "New")"}},
        {"deleting a folder that does not exist",
         [](auto& a, auto& s) { return mail_folder_delete(a, s, "Gone"); },
         steps({{"UNSUBSCRIBE"}, {"DELETE", "", "NO [NONEXISTENT] Mailbox doesn't exist: Gone"}}),
         "error: DELETE Gone failed: NO [NONEXISTENT] Mailbox doesn't exist: Gone",
         {R"(UNSUBSCRIBE "Gone")", R"(DELETE "Gone")"}},
        {"STATUS without an untagged answer",
         [](auto& a, auto& s) { return mail_folder_status(a, s, "INBOX"); },
         steps({{"STATUS"}}),
         "error: STATUS response missing",
         {R"(STATUS "INBOX" (MESSAGES UNSEEN))"}},
        {"STATUS of another mailbox and without UNSEEN is taken",
         [](auto& a, auto& s) { return mail_folder_status(a, s, "INBOX"); },
         steps({{"STATUS", "* STATUS Other (MESSAGES 4)\r\n", "OK done"}}),
         R"({"total":4,"unseen":0})",
         {R"(STATUS "INBOX" (MESSAGES UNSEEN))"}},
        {"STATUS refused",
         [](auto& a, auto& s) { return mail_folder_status(a, s, "X"); },
         steps({{"STATUS", "", "NO nope"}}),
         "error: STATUS X failed: NO nope",
         {R"(STATUS "X" (MESSAGES UNSEEN))"}},
        {"expunge of a folder that does not exist: no EXPUNGE",
         [](auto& a, auto& s) { return mail_expunge(a, s, "Gone"); },
         steps({{"SELECT", "", "NO no such mailbox"}}),
         "error: SELECT Gone failed: NO no such mailbox",
         {R"(SELECT "Gone")"}},
        {"append refused after the literal",
         [](auto& a, auto& s) { return mail_append(a, s, "Nope", " aGVsbG8=\r\n", {"seen", "flagged"}); },
         [](ScriptedConn& c) {
             // Not a plain Step, because APPEND takes two turns: the client sends the size, waits
             // for the "+" and only then sends the message.
             auto cmd = c.expect("APPEND");
             c.send("+ go ahead\r\n");
             // Exactly the five bytes announced by {5}. The blank and the CRLF around the base64
             // text are dropped before decoding, so they do not end up in the message.
             EXPECT_EQ(c.read_bytes(5), "hello");
             (void)c.read_line();
             // Refused only after the whole literal and its closing line were read, so the session
             // is in step again and can be kept.
             c.send(cmd.tag + " NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n");
             session_end(c);
         },
         "error: APPEND failed: NO [TRYCREATE] Mailbox doesn't exist: Nope",
         {R"(APPEND "Nope" (\Seen \Flagged) {5})", ""}},
        {"append without APPENDUID answers null; no flags, no list",
         [](auto& a, auto& s) { return mail_append(a, s, "Drafts", "", {}); },
         [](ScriptedConn& c) {
             // An empty message still goes through the full exchange with {0}: the client waits
             // for the "+" and then sends just the closing line.
             auto cmd = c.expect("APPEND");
             c.send("+ go ahead\r\n");
             (void)c.read_line();
             // No APPENDUID in the OK, so there is no UID to report and the answer is null rather
             // than an error.
             c.send(cmd.tag + " OK appended\r\n");
             session_end(c);
         },
         "null",
         {R"(APPEND "Drafts" {0})", ""}},
    });
}

TEST(MailFolderCommands, BadBase64NeverConnects) {
    // Lines of 76 characters with CRLF: the CR at offset 76 is refused.
    const std::string broken = std::string(76, 'A') + "\r\n" + "AAAA";
    // The script is empty because the decoding error must come up before any command is sent.
    const auto got = run_case([&broken](auto& a, auto& s) { return mail_append(a, s, "INBOX", broken, {}); },
                              [](ScriptedConn&) {});
    // The offset counts from zero: the 76 letters take 0 to 75 and the CR, symbol 13, is at 76.
    // Line breaks are tolerated only around the base64 text, as the append case with "hello"
    // shows, not inside it.
    EXPECT_EQ(got.text, "error: raw_base64 ungueltig: Invalid symbol 13, offset 76.");
    EXPECT_TRUE(got.lines.empty());
}

// A folder that cannot be selected or searched counts as one without hits, but once there are
// hits, a failed FETCH fails the whole search.
TEST(MailSearch, FolderFailuresAreSkippedAFetchFailureFails) {
    SearchQuery named;
    named.folder = "Gone";
    SearchQuery all;
    all.subject = "hi";
    // The same line is expected twice, once for each folder that can be selected.
    const std::string kSearchAll = "UID SEARCH SUBJECT \"hi\"";
    // Across all folders the limit 0 becomes 1, so of the hits 5 and 9 only the newest, 9, is
    // fetched. "Parent" gets neither STATUS nor SELECT. After INBOX's refused search the next
    // SELECT follows directly, without an UNSELECT between them; only the last mailbox is left
    // with one. The STATUS answers without data do no harm.
    check({
        {"a named folder that does not exist: no hits, no error",
         [named](auto& a, auto& s) { return mail_search(a, s, named, std::nullopt); },
         steps({{"SELECT", "", "NO no such mailbox"}}),
         "[]",
         {R"(SELECT "Gone")"}},
        {"all folders: a \\NoSelect one skipped, a refused search skipped, the limit (0 counts as 1) filled",
         [all](auto& a, auto& s) { return mail_search(a, s, all, 0u); },
         steps({{"LIST", "* LIST (\\NoSelect) \"/\" Parent\r\n* LIST () \"/\" INBOX\r\n* LIST () \"/\" Zed\r\n",
                 "OK listed"},
                {"CAPABILITY", kNoNamespace},
                {"STATUS"},
                {"STATUS"},
                {"SELECT"},
                {"UID SEARCH", "", "BAD charset"},
                {"SELECT"},
                {"UID SEARCH", "* SEARCH 5 9\r\n", "OK found"},
                {"UID FETCH", "", "NO fetch failed"}}),
         "error: UID FETCH headers failed: NO fetch failed",
         {kList, "CAPABILITY", R"(STATUS "INBOX" (MESSAGES UNSEEN))", R"(STATUS "Zed" (MESSAGES UNSEEN))", R"(SELECT "INBOX")",
          kSearchAll, R"(SELECT "Zed")", kSearchAll,
          "UID FETCH 9 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID "
          "IN-REPLY-TO REFERENCES)])",
          "UNSELECT"}},
    });
}

// Covers both places where a server can fall silent: after the login, with a command waiting, and
// before the greeting, with the session still being opened.
TEST(MailCommandFrame, ASilentServerEndsInABoundedError) {
    ImapTimeouts short_waits;
    short_waits.io = std::chrono::milliseconds(300);
    short_waits.command = std::chrono::milliseconds(300);
    short_waits.open = std::chrono::milliseconds(600);
    // Applies to the whole process, not to this test alone, so it has to be taken back before the
    // test ends.
    set_imap_timeouts_for_tests(short_waits);
    // Silent after the login: the SELECT is never answered.
    auto after_login = run_case([](auto& a, auto& s) { return mail_list_messages(a, s, "INBOX", 0, 10); },
                                [](ScriptedConn& c) {
                                    (void)c.read_line();
                                    (void)c.read_line();
                                });
    // Silent from the start: no greeting.
    ScriptedImapServer mute([](ScriptedConn& c) { (void)c.read_line(); });
    // Not through run_case, whose server greets and accepts the login before the script begins.
    auto account = scripted_account(mute.port());
    auto before_login = test::run_task(mail_list_folders(account, token_secrets()));
    // Restored ahead of the checks: the ASSERT below may leave the function early, and later tests
    // would then run with the short waits.
    set_imap_timeouts_for_tests(ImapTimeouts{});
    // The texts the offline store files as "offline".
    EXPECT_TRUE(after_login.text.starts_with("error: imap read: ")) << after_login.text;
    // Must be an ASSERT, because the next line reads the error of a result that has to hold one.
    ASSERT_FALSE(before_login.ok());
    EXPECT_TRUE(before_login.error().starts_with("imap read: ")) << before_login.error();
}

}  // namespace
}  // namespace halvrin::mail
