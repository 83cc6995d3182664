// The IDLE session against a scripted server (replies a real server will not
// give on cue: BYE during IDLE, a refused IDLE, a connection dropped in the
// middle of a line), and the change detection it is built on.
#include "mail/idle/idle_session.hpp"

#include "support/scripted_imap.hpp"
#include "support/test_ca.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail {
namespace {

using test::ScriptedConn;

using halvrin::test::run_task;

TEST(ReadIdleChange, Table) {
    using K = MailChangeKind;
    // A change needs a star, a blank, a number and a known word, in any case and with outer blanks
    // allowed. Zero is valid, as for an emptied folder, and a leading plus is accepted, but a
    // minus, or a plus without digits, is not. The number must fit 32 bits: 4294967295 is read and
    // one more is refused, not wrapped. RECENT and untagged OK lines are no changes.
    const std::vector<std::pair<std::string, std::optional<std::pair<K, std::uint32_t>>>> cases = {
        {"* 23 EXISTS", std::pair{K::exists, 23u}},
        {"* 5 expunge", std::pair{K::expunge, 5u}},
        {"* 7 FETCH (FLAGS (\\Seen))", std::pair{K::flags, 7u}},
        {"* 0 EXISTS", std::pair{K::exists, 0u}},
        {"  * 2 EXISTS \r\n", std::pair{K::exists, 2u}},
        {"* +4 EXISTS", std::pair{K::exists, 4u}},
        {"* 4294967295 EXISTS", std::pair{K::exists, 4294967295u}},
        {"* 4294967296 EXISTS", std::nullopt},
        {"* 3 RECENT", std::nullopt},
        {"* OK [UIDNEXT 9] Predicted next UID", std::nullopt},
        {"*5 EXISTS", std::nullopt},
        {"* 12", std::nullopt},
        {"* + EXISTS", std::nullopt},
        {"* -1 EXISTS", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(read_idle_change(ImapResponse{line, {}}), want) << line;
}

// A FETCH change with literals is read whole by the FETCH reader: the
// literals' bytes, whatever they hold, do not change what is reported.
TEST(ReadIdleChange, FetchWithLiterals) {
    using K = MailChangeKind;
    // The text keeps the marker {21} while the 21 bytes themselves are held apart, so "3 EXISTS"
    // in the subject is never seen as a line. The number reported is the 9 that follows the star,
    // not the UID 40.
    const ImapResponse with_body{"* 9 FETCH (UID 40 BODY[HEADER.FIELDS (SUBJECT)] {21}\n FLAGS (\\Seen))",
                                 {"Subject: 3 EXISTS\r\n\r\n"}};
    EXPECT_EQ(read_idle_change(with_body), (std::pair{K::flags, 9u}));
    // The marker promises 20 bytes and none are there. The message number and the word FETCH are
    // enough to report a flags change.
    const ImapResponse missing_literal{"* 9 FETCH (BODY[] {20}", {}};
    EXPECT_EQ(read_idle_change(missing_literal), (std::pair{K::flags, 9u}));
    // The word must match whole; a longer one that begins with FETCH is not a change.
    EXPECT_EQ(read_idle_change(ImapResponse{"* 9 FETCHED (UID 1)", {}}), std::nullopt);
}

TEST(FolderSnapshot, Form) {
    // Each folder gives name:messages/unseen, so {"Archive", 10, 2} becomes "Archive:10/2".
    // Entries are sorted by name and joined with '|', which makes the text independent of the
    // order in which the server lists its folders. The watched folder is left out, found here in
    // another case.
    EXPECT_EQ(build_folder_snapshot({{"Sent", 5, 0}, {"Archive", 10, 2}, {"INBOX", 3, 1}}, "inbox"),
              "Archive:10/2|Sent:5/0");
    EXPECT_EQ(build_folder_snapshot({{"ab", 1, 0}, {"a", 1, 0}}, "INBOX"), "a:1/0|ab:1/0");
    // With nothing but the watched folder the snapshot is empty, which is a valid result and not a
    // failure.
    EXPECT_EQ(build_folder_snapshot({{"INBOX", 1, 1}}, "INBOX"), "");
    // The watched folder is found by the name people read, in either form.
    EXPECT_EQ(build_folder_snapshot({{"Entw&APw-rfe", 4, 1}, {"Sent", 1, 0}}, "Entw\xC3\xBCrfe"), "Sent:1/0");
    EXPECT_EQ(build_folder_snapshot({{"Entw&APw-rfe", 4, 1}, {"Sent", 1, 0}}, "entw&APw-rfe"), "Sent:1/0");
}

// Names are decoded from modified UTF-7 and then compared without regard to ASCII case. Folding
// case must not come first: the letters between '&' and '-' are base64, where case carries
// meaning. "&-" stands for a single '&', and "R&D", which is not a valid encoding, is taken as it
// stands.
TEST(WatchedFolder, ComparesDisplayNames) {
    const struct {
        const char* listed;
        const char* watched;
        bool same;
    } cases[] = {
        {"INBOX", "inbox", true},
        {"Entw&APw-rfe", "Entw\xC3\xBCrfe", true},
        {"Entw&APw-rfe", "Entw&APw-rfe", true},
        {"ENTW&APw-RFE", "entw\xC3\xBCrfe", true},  // ASCII letters only: ü and Ü differ
        {"Entw&ANw-rfe", "Entw\xC3\xBCrfe", false},
        {"R&D", "R&D", true},
        {"R&-D", "R&D", true},
        {"Sent", "Sent Items", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_watched_folder(c.listed, c.watched), c.same) << c.listed << " " << c.watched;
}

TEST(MailChangeEvent, KeyOrder) {
    // Text is compared, so the key order is part of the contract. Without a message the "message"
    // key is missing altogether and not written as null; the next check has one and finds it last.
    EXPECT_EQ(serialize_mail_change_event({"acc", "exists", "INBOX", {}, 4, std::nullopt}),
              R"({"accountId":"acc","type":"exists","folderId":"INBOX","uids":[],"count":4})");
    EXPECT_EQ(serialize_mail_change_event({"acc", "error", "INBOX", {}, 0, "imap connection closed"}),
              R"({"accountId":"acc","type":"error","folderId":"INBOX","uids":[],"count":0,"message":"imap connection closed"})");
    std::vector<std::string> got;
    MailEventTarget t{[&](std::string_view name, const std::string& p) {
                          got.push_back(std::string(name) + " " + p);
                          return Status{};
                      },
                      "a", "F"};
    // The number goes to a different place for each kind. For expunge and flags it becomes the
    // single entry in uids, with count 1, so 9 gives "uids":[9]. A folders event drops it: the 77
    // below appears nowhere, and count is 0.
    emit_mail_change(t, MailChangeKind::expunge, 9);
    emit_mail_change(t, MailChangeKind::flags, 2);
    emit_mail_change(t, MailChangeKind::folders, 77);
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"(mail-new {"accountId":"a","type":"expunge","folderId":"F","uids":[9],"count":1})",
                       R"(mail-new {"accountId":"a","type":"flags","folderId":"F","uids":[2],"count":1})",
                       R"(mail-new {"accountId":"a","type":"folders","folderId":"F","uids":[],"count":0})"}));
}

// --- the session on a scripted server ------------------------------------------

// Records the events; stops the session when an event of type `stop_on`
// arrives.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;  // "type" or "type:count:uids"
    rt::StopSignal stop;
    std::string stop_on;
    // The folder name that events must carry. It is the name the session was started with, not the
    // form in which the server lists it.
    std::string folder = "INBOX";

    EventSink sink() {
        return [this](std::string_view name, const std::string& payload) {
            EXPECT_EQ(name, "mail-new");
            auto j = nlohmann::json::parse(payload);
            std::string e = j["type"].get<std::string>();
            if (e != "ready") {
                e += ":" + std::to_string(j["count"].get<unsigned>());
                for (auto& u : j["uids"]) e += ":" + std::to_string(u.get<unsigned>());
            }
            EXPECT_EQ(j["accountId"], "acc");
            EXPECT_EQ(j["folderId"], folder);
            bool hit;
            {
                std::lock_guard lock(mu);
                events.push_back(e);
                // A prefix is compared, so "exists" also hits "exists:12". The test for an empty
                // stop_on is needed because an empty prefix matches anything and would stop the
                // session at ready.
                hit = !stop_on.empty() && e.rfind(stop_on, 0) == 0;
            }
            // Called after the lock is released, so the mutex is not held while the stop takes
            // effect. The session is thus told to stop from inside its own event call.
            if (hit) stop.stop();
            return Status{};
        };
    }
};

AccountConfig scripted_account(std::uint16_t port) {
    AccountConfig a;
    a.id = "acc";
    a.email = "me@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    // The scripted server is reached over TLS with a certificate from the test CA, so the account
    // has to carry that CA.
    a.server_ca_pem = test::TestCa::shared().ca_pem;
    a.auth_method = AuthMethod::oauth2;
    return a;
}

MailSecrets token_secrets() {
    MailSecrets s;
    s.oauth = TokenSet{"tok", std::nullopt, 0, std::nullopt, {}, "https://issuer", "client"};
    return s;
}

// Login, SELECT and a first poll that lists INBOX, Sent and a \Noselect
// parent; Sent has `sent` messages.
void open_and_poll(ScriptedConn& c, int sent = 5) {
    test::greet_and_accept_login(c);
    auto sel = c.expect("SELECT \"INBOX\"");
    // The EXISTS in the answer to SELECT gives the starting count and is not reported: no test
    // here sees an "exists:3". Each answer ends with the tag of its own command, which is how the
    // session knows that the command is done.
    c.send("* 3 EXISTS\r\n" + sel.tag + " OK [READ-WRITE] selected\r\n");
    auto list = c.expect("LIST \"\" \"*\"");
    c.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect) \"/\" Parent\r\n"
           "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n" +
           list.tag + " OK done\r\n");
    auto st = c.expect("STATUS \"Sent\" (MESSAGES UNSEEN)");
    c.send("* STATUS Sent (MESSAGES " + std::to_string(sent) + " UNSEEN 0)\r\n" + st.tag + " OK\r\n");
}

void answer_logout(ScriptedConn& c) {
    auto out = c.expect("LOGOUT");
    // Here BYE belongs to an orderly logout and comes before the tagged OK; it must not be taken
    // for the server breaking off.
    c.send("* BYE logging out\r\n" + out.tag + " OK bye\r\n");
}

TEST(ImapIdleSession, EventsThenCleanStop) {
    Recorder rec;
    rec.stop_on = "exists";
    test::ScriptedImapServer server([](ScriptedConn& c) {
        open_and_poll(c);
        auto idle = c.expect("IDLE");
        // The complete EXISTS line triggers the stop while the FETCH line is still cut off after
        // "7 FE", so the session has to keep those bytes through the end of the IDLE.
        c.send("+ idling\r\n* 12 EXISTS\r\n* 7 FE");
        // DONE carries no tag, so it is read as a plain line and not through expect.
        EXPECT_EQ(c.read_line(), "DONE");
        // The rest of the unfinished line arrives after DONE; an expunge
        // among the answers to DONE still counts.
        c.send("TCH (FLAGS (\\Seen))\r\n* 3 EXPUNGE\r\n" + idle.tag + " OK IDLE terminated\r\n");
        answer_logout(c);
    });
    auto account = scripted_account(server.port());
    auto secrets = token_secrets();
    Status r = run_task(imap_idle_session(account, secrets, rec.sink(), "INBOX", rec.stop));
    EXPECT_TRUE(r) << r.error();
    // "* 7 FE" and "TCH (FLAGS (\Seen))" join into flags:1:7, and the EXPUNGE before the tagged
    // answer gives expunge:1:3. Both come after the stop and are still delivered.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"ready", "exists:12", "flags:1:7", "expunge:1:3"}));
    const auto lines = server.received();
    // back() on an empty list is undefined, hence the check before it.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" LOGOUT")) << lines.back();
}

TEST(ImapIdleSession, LiteralBytesAreNoResponses) {
    // The bytes of a literal look like change lines; they are a header
    // block, and the FETCH they belong to is one change.
    Recorder rec;
    rec.stop_on = "exists";
    test::ScriptedImapServer server([](ScriptedConn& c) {
        open_and_poll(c);
        auto idle = c.expect("IDLE");
        // Were the literal split into lines, "* 99 EXISTS" would show up as exists:99 and trigger
        // the stop as well. Only the 5 that follows may do so. The FETCH is reported by its
        // message number 4, not by UID 9.
        c.send("+ idling\r\n* 4 FETCH (UID 9 BODY[HEADER] {14}\r\n* 99 EXISTS\r\n)\r\n* 5 EXISTS\r\n");
        EXPECT_EQ(c.read_line(), "DONE");
        c.send(idle.tag + " OK IDLE terminated\r\n");
        answer_logout(c);
    });
    auto account = scripted_account(server.port());
    auto secrets = token_secrets();
    Status r = run_task(imap_idle_session(account, secrets, rec.sink(), "INBOX", rec.stop));
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(rec.events, (std::vector<std::string>{"ready", "flags:1:4", "exists:5"}));
}

TEST(ImapIdleSession, CycleEndsAtTheDeadlineAndThePollReportsFolders) {
    // Nothing in this script stops the session during the first IDLE, so DONE can only come from
    // the end of the cycle.
    set_idle_cycle_for_tests(std::chrono::milliseconds(300));
    Recorder rec;
    rec.stop_on = "folders";
    test::ScriptedImapServer server([](ScriptedConn& c) {
        open_and_poll(c, 5);
        auto idle = c.expect("IDLE");
        // A continuation line without any text is enough for the session to count the IDLE as
        // begun.
        c.send("+\r\n");
        EXPECT_EQ(c.read_line(), "DONE");  // after the short cycle
        c.send(idle.tag + " OK done\r\n");
        auto list = c.expect("LIST");
        // A change may arrive among the answers to any command. This EXISTS comes during LIST and
        // is still reported, ahead of the folders event.
        c.send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\n* 4 EXISTS\r\n" + list.tag + " OK\r\n");
        auto st = c.expect("STATUS \"Sent\"");
        // The untagged data counts although the command ends in NO: Sent goes from 5/0 to 6/1, the
        // snapshot differs from the first one, and that difference is the folders event.
        c.send("* STATUS Sent (MESSAGES 6 UNSEEN 1)\r\n" + st.tag + " NO not now\r\n");
        answer_logout(c);  // the stop is seen at the next cycle's start
    });
    auto account = scripted_account(server.port());
    auto secrets = token_secrets();
    Status r = run_task(imap_idle_session(account, secrets, rec.sink(), "INBOX", rec.stop));
    set_idle_cycle_for_tests(kIdleCycle);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(rec.events, (std::vector<std::string>{"ready", "exists:4", "folders:0"}));
}

TEST(ImapIdleSession, StopBeforeTheFirstCycleStillOpensAndLogsOut) {
    Recorder rec;
    // The signal is already set when the session starts. Login, SELECT and the first poll run all
    // the same, and ready is sent; the stop is looked at only before an IDLE would begin.
    rec.stop.stop();
    test::ScriptedImapServer server([](ScriptedConn& c) {
        open_and_poll(c);
        answer_logout(c);  // no IDLE is sent
    });
    auto account = scripted_account(server.port());
    auto secrets = token_secrets();
    Status r = run_task(imap_idle_session(account, secrets, rec.sink(), "INBOX", rec.stop));
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(rec.events, std::vector<std::string>{"ready"});
    const auto lines = server.received();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" LOGOUT")) << lines.back();
}

TEST(ImapIdleSession, ThePollSendsListedNamesBackAndSkipsTheWatchedFolder) {
    Recorder rec;
    // The session gets the readable name while the server lists "Entw&APw-rfe". Were the two not
    // recognised as one folder, a STATUS for it would come first and break the script.
    rec.folder = "Entw\xC3\xBCrfe";
    rec.stop.stop();  // one poll, then LOGOUT
    test::ScriptedImapServer server([](ScriptedConn& c) {
        test::greet_and_accept_login(c);
        auto sel = c.expect("SELECT");
        c.send(sel.tag + " OK selected\r\n");
        auto list = c.expect("LIST \"\" \"*\"");
        // The second name holds quotes and is sent as a literal of five bytes, q"q"q. The session
        // must return it as a quoted string with each quote escaped, which the next expect checks.
        c.send("* LIST () \"/\" \"Entw&APw-rfe\"\r\n* LIST () \"/\" {5}\r\nq\"q\"q\r\n"
               "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n" +
               list.tag + " OK done\r\n");
        // Not the watched folder; the literal name as it was listed.
        auto st1 = c.expect("STATUS \"q\\\"q\\\"q\" (MESSAGES UNSEEN)");
        // The server names the folder by a literal here too, so the reader must take a name in
        // that form within a STATUS answer.
        c.send("* STATUS {5}\r\nq\"q\"q (MESSAGES 2 UNSEEN 1)\r\n" + st1.tag + " OK\r\n");
        auto st2 = c.expect("STATUS \"Sent\" (MESSAGES UNSEEN)");
        c.send("* STATUS Sent (MESSAGES 5 UNSEEN 0)\r\n" + st2.tag + " OK\r\n");
        answer_logout(c);
    });
    auto account = scripted_account(server.port());
    auto secrets = token_secrets();
    Status r = run_task(imap_idle_session(account, secrets, rec.sink(), rec.folder, rec.stop));
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(rec.events, std::vector<std::string>{"ready"});
}

// When DONE is sent the session still has to read up to the tagged answer, and here none ever
// comes. Each case ends that reading by another limit: the closed connection, the number of
// untagged lines, or the time for the whole command.
TEST(ImapIdleSession, TheDrainAfterDoneIsBounded) {
    // After DONE: a BYE and the close, a flood, a trickle.
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*drain)(ScriptedConn&);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"BYE, then the close",
         [](ScriptedConn& c) {
             c.send("* BYE Server restarting\r\n");
             c.drop();
         },
         "imap connection closed: Server restarting"},
        {"a flood of untagged lines",
         [](ScriptedConn& c) {
             std::string flood;
             // The loop includes the limit itself, so it sends one line more than is allowed:
             // 100001 when the limit is 100000. That is the smallest flood that must be refused.
             for (std::size_t i = 0; i <= kMaxUntaggedResponses; ++i) flood += "* OK still idling\r\n";
             c.send(flood);
             c.read_line();
         },
         "imap read: more than 100000 untagged responses for one command"},
        {"a trickle",
         [](ScriptedConn& c) { c.trickle("* OK still idling\r\n* OK still idling\r\n", std::chrono::milliseconds(100)); },
         "imap read: command not completed within 1 s"},
    };
    // No event stops these sessions, so the short cycle is what brings them to DONE.
    set_idle_cycle_for_tests(std::chrono::milliseconds(200));
    ImapTimeouts short_commands;
    // One second for a command, while the trickle sends something about every 100 ms. A limit on
    // the silence between reads would never fire there; only one on the whole command does.
    short_commands.command = std::chrono::seconds(1);
    set_imap_timeouts_for_tests(short_commands);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        auto drain = c.drain;
        test::ScriptedImapServer server([drain](ScriptedConn& conn) {
            open_and_poll(conn);
            conn.expect("IDLE");
            conn.send("+ idling\r\n");
            EXPECT_EQ(conn.read_line(), "DONE");
            drain(conn);
        });
        auto account = scripted_account(server.port());
        auto secrets = token_secrets();
        Status r = run_task(imap_idle_session(account, secrets, rec.sink(), "INBOX", rec.stop));
        // EXPECT and not ASSERT, because leaving the test here would skip the two resets after the
        // loop and carry the short limits into later tests. The if then keeps error() from being
        // read on a success.
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    set_imap_timeouts_for_tests(ImapTimeouts{});
    set_idle_cycle_for_tests(kIdleCycle);
}

TEST(ImapIdleSession, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        void (*script)(ScriptedConn&);
        std::string error;
        std::vector<std::string> events;
    };
    // Each script says how far the session gets and whether it still logs out. After a BYE, a
    // refused IDLE or a failed SELECT it sends LOGOUT; after a dropped connection there is nobody
    // left to send it to.
    const std::vector<Case> cases = {
        {"BYE during the wait",
         [](ScriptedConn& c) {
             open_and_poll(c);
             c.expect("IDLE");
             // The lower-case word is passed over, and only the upper-case BYE ends the wait. The
             // text after it does not appear in this error, unlike that of a BYE which arrives
             // after DONE.
             c.send("+ idling\r\n* bye ignored in lower case\r\n* BYE Server shutting down\r\n");
             answer_logout(c);
         },
         "server closed the IDLE session (BYE)", {"ready"}},
        {"IDLE refused",
         [](ScriptedConn& c) {
             open_and_poll(c);
             auto idle = c.expect("IDLE");
             // The change that precedes the refusal is still delivered, so the events hold
             // exists:2 although no IDLE ever ran.
             c.send("* 2 EXISTS\r\n" + idle.tag + " BAD unknown command\r\n");
             answer_logout(c);
         },
         "IDLE not accepted: BAD unknown command", {"ready", "exists:2"}},
        {"connection dropped in the middle of a line",
         [](ScriptedConn& c) {
             open_and_poll(c);
             c.expect("IDLE");
             // The unfinished "* 5 EXI" must be thrown away with the connection: half a line gives
             // no event.
             c.send("+ idling\r\n* 5 EXI");
             c.drop();
         },
         "imap connection closed during IDLE", {"ready"}},
        {"SELECT of a missing folder",
         [](ScriptedConn& c) {
             test::greet_and_accept_login(c);
             auto sel = c.expect("SELECT");
             // Even here the events begin with ready, so a ready event does not mean that the
             // folder was opened. A caller learns of the failure from the returned Status.
             c.send(sel.tag + " NO Mailbox doesn't exist: INBOX\r\n");
             answer_logout(c);
         },
         "SELECT INBOX failed: NO Mailbox doesn't exist: INBOX", {"ready"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        test::ScriptedImapServer server(c.script);
        auto account = scripted_account(server.port());
        auto secrets = token_secrets();
        Status r = run_task(imap_idle_session(account, secrets, rec.sink(), "INBOX", rec.stop));
        // ASSERT may leave the test at this point because, unlike the test above, it has changed
        // no settings that need to be put back.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rec.events, c.events);
    }
}

}  // namespace
}  // namespace halvrin::mail
