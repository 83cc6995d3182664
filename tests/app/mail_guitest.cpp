// The mail commands end to end: the real program started by WebKitWebDriver
// with "--automation", its page calling the commands against the test
// Dovecot with a seeded mailbox and a submission server relaying to the
// test's SMTP sink; the new-mail watch's events reaching the page; hostile
// calls refused at the boundary.
#include "core/crypto/base64.hpp"
#include "support/dovecot.hpp"
#include "support/mail_page.hpp"
#include "support/smtp_sink.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace halvrin::app {
namespace {

using Json = nlohmann::json;

// One mail server, one SMTP sink and one running program serve the whole suite, so the tests share
// a mailbox and depend on running in the order they are written. The first one expects an empty
// INBOX with UIDs counting from 1, while the later ones allow for messages already there. A
// command goes from the page to the program and from there to the server, and a sent mail ends up
// in the sink.
struct MailEndToEnd : ::testing::Test {
    static inline std::unique_ptr<test::SmtpSink> sink;
    static inline std::unique_ptr<test::Dovecot> dovecot;
    static inline std::unique_ptr<test::ProgramPage> page;
    static inline test::DovecotUser user;
    static inline Json account, secrets;

    static void SetUpTestSuite() {
        sink = std::make_unique<test::SmtpSink>();
        test::DovecotOptions o;
        o.submission = true;
        // The sink has to exist before the server, because its port is part of the server's
        // options.
        o.relay_port = sink->port();
        // Dovecot's own default: a user's commands at once must stay within it.
        o.imap_connections_per_user = 10;
        dovecot = std::make_unique<test::Dovecot>(o);
        user = dovecot->make_user("e2e");
        // The account and secrets are passed along as arguments of the commands. Port and security
        // for sending are set here by hand, so a sent mail takes the server's submission service
        // and is relayed from there to the sink.
        account = test::page_account(*dovecot, user, "acc-e2e");
        account["display_name"] = "End To End";
        account["smtp_port"] = dovecot->submission_port();
        account["smtp_security"] = "starttls";
        secrets = test::page_secrets(user);
        auto p = test::ProgramPage::open(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv", "halvrin-mail-e2e");
        ASSERT_TRUE(p.ok()) << p.error();
        page = std::move(*p);
    }

    static void TearDownTestSuite() {
        // Taken down in the reverse order of set-up: the program uses the server, and the server
        // relays to the sink.
        page.reset();
        dovecot.reset();
        sink.reset();
    }

    // Gives the whole reply with its ok flag, which the refusal test needs; value below gives just
    // the answer, for direct comparison.
    static Json call(const std::string& command, const Json& args) { return page->call(command, args); }
    static Json value(const std::string& command, const Json& args) { return page->value(command, args); }
    // Works on its own copy of the arguments. An empty {} arrives as JSON null and becomes an
    // object at the first keyed write, so commands without further arguments need no special case.
    static Json with_account(Json extra) {
        extra["account"] = account;
        extra["secrets"] = secrets;
        return extra;
    }
};

// The number appears in sender, subject and body, so a test can tell from a subject which message
// it got and can find the message by its body text.
std::string message(int i) {
    return fmt::format("From: s{0}@example.net\r\nTo: u@example.org\r\nSubject: Seeded {0}\r\n\r\nseeded body {0}\r\n", i);
}

// Two parts, a text and one base64 attachment. The text is just "see", which keeps this message
// out of the searches for "seeded body".
const char* kWithAttachment =
    "From: a@example.net\r\nTo: u@example.org\r\nSubject: Attached\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";

// The steps build on each other: each UID and count below follows from the saves, copies and moves
// before it, so a step added in the middle shifts the numbers after it.
TEST_F(MailEndToEnd, AMailboxFromThePage) {
    for (int i = 1; i <= 3; ++i) dovecot->save_message(user.email, "INBOX", message(i));
    const auto attached = dovecot->save_message(user.email, "INBOX", kWithAttachment);

    auto folders = value("mail_list_folders", with_account({}));
    ASSERT_TRUE(folders.is_array());
    EXPECT_EQ(folders[0]["name"], "INBOX");
    // Three seeded messages and the one with the attachment.
    EXPECT_EQ(folders[0]["total"], 4);
    EXPECT_EQ(value("mail_test_connection", with_account({})), true);

    // A page, newest first; the clamped page sizes.
    auto page = value("mail_list_messages", with_account({{"folder", "INBOX"}, {"page", 0}, {"pageSize", 2}}));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["subject"], "Attached");
    EXPECT_EQ(page[1]["subject"], "Seeded 3");
    // A page size of 0 is raised to 1. Page 3 is then the fourth message counted from the newest:
    // Attached, Seeded 3, Seeded 2, Seeded 1.
    EXPECT_EQ(value("mail_list_messages", with_account({{"folder", "INBOX"}, {"page", 3}, {"pageSize", 0}}))[0]["subject"],
              "Seeded 1");
    EXPECT_EQ(value("mail_list_messages", with_account({{"folder", "INBOX"}, {"page", 0}, {"pageSize", 999}})).size(), 4u);

    // Read a message and its attachment; it stays unread.
    auto body = value("mail_fetch_message", with_account({{"folder", "INBOX"}, {"uid", attached}}));
    EXPECT_EQ(body["attachments"][0]["filename"], "a.pdf");
    // The part id "0" belongs to the first entry of the attachments list. The content comes back
    // in base64, just as it stands in the message.
    EXPECT_EQ(value("mail_fetch_attachment", with_account({{"folder", "INBOX"}, {"uid", attached}, {"partId", "0"}})),
              "JVBERi0=");
    // With a page size of 1 the only entry is the newest message, the one just fetched, so this
    // shows that reading did not set its seen flag.
    EXPECT_EQ(value("mail_list_messages", with_account({{"folder", "INBOX"}, {"page", 0}, {"pageSize", 1}}))[0]["seen"],
              false);

    // Search across folders.
    dovecot->save_message(user.email, "Archive", message(9));
    auto hits = value("mail_search", with_account({{"query", {{"text", "seeded body"}}}, {"limit", 10}}));
    // Seeded 1 to 3 from INBOX and message 9 from Archive; the hits of INBOX come first.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0]["folder"], "INBOX");
    EXPECT_EQ(hits[3]["folder"], "Archive");

    // Flag, copy, move, delete to the trash and for good.
    EXPECT_EQ(value("mail_set_flag", with_account({{"folder", "INBOX"}, {"uid", 1}, {"flag", "flagged"}, {"add", true}})),
              nullptr);
    // Archive already holds message 9 as UID 1, so the two copies get 2 and 3.
    EXPECT_EQ(value("mail_copy_messages", with_account({{"src", "INBOX"}, {"dst", "Archive"}, {"uids", {1, 2}}})),
              Json::parse(R"({"affected":2,"newUids":[2,3]})"));
    // Junk was empty, so the moved message becomes UID 1 there; in INBOX its old UID 2 is gone.
    EXPECT_EQ(value("mail_move_messages", with_account({{"src", "INBOX"}, {"dst", "Junk"}, {"uids", {2}}})),
              Json::parse(R"({"affected":1,"newUids":[1]})"));
    // Without "permanent" the message goes to the trash, and newUids names its UID there.
    EXPECT_EQ(value("mail_delete_messages", with_account({{"folder", "INBOX"}, {"uids", {3}}})),
              Json::parse(R"({"affected":1,"newUids":[1]})"));
    // Deleting for good leaves no new copy, hence the empty list.
    EXPECT_EQ(value("mail_delete_messages", with_account({{"folder", "INBOX"}, {"uids", {1}}, {"permanent", true}})),
              Json::parse(R"({"affected":1,"newUids":[]})"));
    // UIDs 1, 2 and 3 have left INBOX. What remains is the message with the attachment, still
    // unread.
    EXPECT_EQ(value("mail_folder_status", with_account({{"folder", "INBOX"}})), Json::parse(R"({"total":1,"unseen":1})"));

    // A folder with a name outside ASCII: created, renamed, deleted.
    EXPECT_EQ(value("mail_folder_create", with_account({{"name", "Pr\xc3\xbc" "fung"}})), nullptr);
    // Existing folders are named in the server's encoded form, new names are given in plain UTF-8:
    // "ü" is U+00FC and becomes "&APw-", "Ä" is U+00C4 and becomes "&AMQ-". The literal on the
    // line above is split after \xbc because the "f" that follows is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(value("mail_folder_rename", with_account({{"from", "Pr&APw-fung"}, {"to", "\xc3\x84nderung"}})), nullptr);
    bool listed = false;
    for (const auto& f : value("mail_list_folders", with_account({}))) listed = listed || f["name"] == "&AMQ-nderung";
    EXPECT_TRUE(listed);
    EXPECT_EQ(value("mail_folder_delete", with_account({{"name", "&AMQ-nderung"}})), nullptr);

    // Append, and send with a Sent copy.
    EXPECT_EQ(value("mail_append", with_account({{"folder", "Drafts"},
                                                 {"rawBase64", crypto::base64_encode(message(7))},
                                                 {"flags", {"draft"}}})),
              1);
    // Counted before sending, so that the wait below is for one message more than the sink already
    // had.
    const auto before = sink->messages().size();
    auto sent = value("mail_send_message",
                      with_account({{"message", {{"to", {"bob@example.net"}}, {"subject", "From the page"},
                                                 {"body_text", "hello"}}}}));
    EXPECT_EQ(sent["sentFolder"], "Sent");
    EXPECT_EQ(sent["sentUid"], 1);
    EXPECT_TRUE(sent["messageId"].get<std::string>().starts_with("<")) << sent.dump();
    // The answer may come before the server has relayed the mail. The assertion also guards
    // back(), which needs a message to be there.
    ASSERT_TRUE(sink->wait_for(before + 1));
    EXPECT_NE(sink->messages().back().data.find("Subject: From the page"), std::string::npos);
    // The Sent copy is stored as read, so it does not count as unseen.
    EXPECT_EQ(value("mail_folder_status", with_account({{"folder", "Sent"}})), Json::parse(R"({"total":1,"unseen":0})"));
}

// Twenty calls, five of each of four commands, start together, twice as many as the ten
// connections the server grants one user. They all have to succeed without running into that
// limit.
TEST_F(MailEndToEnd, TwentyCommandsAtOnceAllAnswer) {
    for (int i = 1; i <= 6; ++i) dovecot->save_message(user.email, "INBOX", message(100 + i));
    // The script turns a rejected call into a plain value, as Promise.all would otherwise give up
    // at the first rejection and hide the other answers.
    auto answers = page->driver().execute_async(R"JS(
const [account, secrets, done] = arguments;
const names = ['mail_list_messages', 'mail_folder_status', 'mail_test_connection', 'mail_search'];
const calls = [];
for (let i = 0; i < 20; i++) {
  const name = names[i % names.length];
  const args = {account, secrets};
  if (name === 'mail_list_messages') Object.assign(args, {folder: 'INBOX', page: 0, pageSize: 5});
  if (name === 'mail_folder_status') args.folder = 'INBOX';
  if (name === 'mail_search') Object.assign(args, {query: {text: 'seeded body 10'}, limit: 20});
  calls.push(window.__HALVRIN__.core.invoke(name, args).then(
    v => ({name, ok: true, value: v}), e => ({name, ok: false, value: String(e)})));
}
Promise.all(calls).then(done);
)JS",
                                         {account, secrets});
    ASSERT_TRUE(answers.ok()) << answers.error();
    ASSERT_TRUE(answers->is_array());
    ASSERT_EQ(answers->size(), 20u);
    for (const auto& a : *answers) {
        SCOPED_TRACE(a.dump());
        ASSERT_EQ(a["ok"], true);
        const auto& v = a["value"];
        if (a["name"] == "mail_list_messages") {
            ASSERT_EQ(v.size(), 5u);
            EXPECT_EQ(v[0]["subject"], "Seeded 106");
        } else if (a["name"] == "mail_folder_status") {
            // A lower bound, because the first test leaves a message of its own in INBOX.
            EXPECT_GE(v["total"].get<int>(), 6);
        } else if (a["name"] == "mail_test_connection") {
            EXPECT_EQ(v, true);
        } else {
            // "seeded body 10" occurs in messages 101 to 106 and in none of the earlier ones,
            // whose bodies end in a single digit.
            EXPECT_EQ(v.size(), 6u);
        }
    }
    // The answers alone would not show a connection that was turned away and tried again, so the
    // server's log is searched for its complaint.
    EXPECT_EQ(dovecot->log_text().find("Maximum number of connections"), std::string::npos);
}

TEST_F(MailEndToEnd, TheWatchReportsNewMailToThePageUntilLogout) {
    // The page collects the events it gets.
    auto listening = page->listen("mail-new");
    // Listening starts before the watch does, as the ready event could otherwise fire before
    // anyone collects it.
    ASSERT_TRUE(listening.ok()) << listening.error();
    EXPECT_EQ(value("mail_idle_start", with_account({{"folder", "INBOX"}})), nullptr);

    // Asks the page for its collected events up to 300 times with 100 ms between, about 30 s, and
    // returns as soon as one of the wanted type is there. After that it returns an empty array,
    // which the callers assert against.
    auto events_of_type = [](const std::string& type) {
        Json found = Json::array();
        for (int i = 0; i < 300 && found.empty(); ++i) {
            for (const auto& e : page->events("mail-new")) {
                if (e.is_object() && e["type"] == type) found.push_back(e);
            }
            if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return found;
    };
    auto ready = events_of_type("ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready[0], Json::parse(R"({"accountId":"acc-e2e","type":"ready","folderId":"INBOX","uids":[],"count":0})"));

    // Saved only after ready was seen, so the message arrives while the watch is running.
    dovecot->save_message(user.email, "INBOX", message(42));
    auto exists = events_of_type("exists");
    ASSERT_FALSE(exists.empty());
    EXPECT_EQ(exists[0]["accountId"], "acc-e2e");
    EXPECT_GE(exists[0]["count"].get<int>(), 1);

    // Stopping a watch for an unknown account is no error; it answers null like a normal stop.
    EXPECT_EQ(value("mail_idle_stop", {{"accountId", "no-such-account"}}), nullptr);
    EXPECT_EQ(value("mail_logout", {{"accountId", "acc-e2e"}}), nullptr);
}

TEST_F(MailEndToEnd, HostileCallsAreRefusedAtTheBoundary) {
    struct Case {
        std::string command;
        Json args;
        // The exact error expected; left empty, only the refusal itself is checked.
        std::string text;
    };
    // The last cases carry values of the right name but a wrong range or type: negative numbers, a
    // number as account id, and a folder name whose line break would start a second IMAP command,
    // "A1 LOGOUT".
    const Case cases[] = {
        // An absent record argument: the argument error around the missing key.
        {"mail_list_folders", Json::object(),
         "invalid args `account` for command `mail_list_folders`: command mail_list_folders missing required key account"},
        {"mail_idle_start", Json::object(),
         "invalid args `account` for command `mail_idle_start`: command mail_idle_start missing required key account"},
        {"mail_search", with_account({{"limit", 5}}),
         "invalid args `query` for command `mail_search`: command mail_search missing required key query"},
        {"mail_send_message", with_account({{"replyToRef", nullptr}}),
         "invalid args `message` for command `mail_send_message`: command mail_send_message missing required key message"},
        {"mail_apply", with_account({}),
         "invalid args `op` for command `mail_apply`: command mail_apply missing required key op"},
        // An absent plain value: the bare text.
        {"mail_list_messages", with_account({{"folder", "INBOX"}, {"page", 0}}),
         "command mail_list_messages missing required key pageSize"},
        {"mail_list_messages", with_account({{"folder", "INBOX"}, {"page", -1}, {"pageSize", 10}}), ""},
        {"mail_fetch_attachment", with_account({{"folder", "INBOX"}, {"uid", 1}, {"index", -1}}), ""},
        {"mail_logout", {{"accountId", 7}}, ""},
        {"mail_folder_create", with_account({{"name", "bad\r\nA1 LOGOUT"}}), ""},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r["ok"], false) << c.command << " " << r.dump();
        if (!c.text.empty()) {
            EXPECT_EQ(r["value"], c.text) << c.command;
        }
        // Never the framework's answer for a state that was not set up.
        EXPECT_EQ(r.dump().find("state not managed"), std::string::npos) << r.dump();
    }
    // The mailbox survived the name with a line break in it.
    EXPECT_EQ(value("mail_test_connection", with_account({})), true);
}

}  // namespace
}  // namespace halvrin::app
