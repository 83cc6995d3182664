// Session opening and selection against a scripted server: greetings Dovecot
// never sends, the challenge after a refused token, the SELECT forms.
#include "mail/imap/auth.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/select.hpp"

#include "imap_test_util.hpp"
#include "support/scripted_imap.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

using test::ScriptedConn;
using test::ScriptedImapServer;
using testing::run_task;

// auth_method keeps its default, which the scripts rely on: they wait for AUTHENTICATE XOAUTH2.
AccountConfig scripted_account(std::uint16_t port) {
    AccountConfig a;
    a.id = "acc";
    a.email = "user@example.test";
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.server_ca_pem = test::TestCa::shared().ca_pem;
    return a;
}

// Only the access token is set, with no expiry or issuer; the accepted case expects it to be sent
// exactly as given.
MailSecrets with_token(std::string token) {
    MailSecrets s;
    TokenSet t;
    t.access_token = std::move(token);
    s.oauth = t;
    return s;
}

struct Opened {
    std::string error;
    std::uint32_t tags = 0;
};

// No LOGOUT is sent; the session simply goes away when the coroutine ends.
rt::Task<Opened> open(AccountConfig a, MailSecrets s) {
    Opened out;
    auto session = co_await imap_connect_account(a, s);
    if (!session) {
        out.error = session.error();
    } else {
        out.tags = session->tag_counter;
    }
    co_return out;
}

TEST(ImapConnectAccountScripted, GreetingAndAuthenticationOutcomes) {
    // The script sends this text as it stands after "+ "; what is tested is the client's reply to
    // it.
    const std::string challenge = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=";
    struct Case {
        const char* name;
        ScriptedImapServer::Script script;
        std::string error;  // empty: opened with one tag used
    };
    const Case cases[] = {
        {"closed before the greeting", [](ScriptedConn& c) { c.drop(); }, "imap connection closed"},
        {"BYE greeting does not stop the opening",
         [](ScriptedConn& c) {
             // The client is expected to go on and authenticate in spite of the BYE, so the error
             // comes from the tagged NO. The script echoes a.tag because a completion is matched
             // to its command by tag.
             c.send("* BYE going down\r\n");
             auto a = c.expect("AUTHENTICATE XOAUTH2 ");
             c.send(a.tag + " NO [UNAVAILABLE] shutting down\r\n");
         },
         "IMAP XOAUTH2 auth failed: NO [UNAVAILABLE] shutting down"},
        {"BYE greeting, then the server closes: its reason is reported",
         [](ScriptedConn& c) {
             // Here no tagged reply follows, so the BYE text is the only reason there is, and it
             // is appended to the plain "imap connection closed" of the first case.
             c.send("* BYE Too many connections from your address\r\n");
             c.drop();
         },
         "imap connection closed: Too many connections from your address"},
        {"refused token: challenge answered with an empty line",
         [challenge](ScriptedConn& c) {
             c.send("* OK ready\r\n");
             auto a = c.expect("AUTHENTICATE XOAUTH2 ");
             c.send("+ " + challenge + "\r\n");
             // A server that refuses a token this way sends its tagged NO only after the client
             // has answered the challenge. A client that waited for the NO without sending the
             // empty line would hang.
             EXPECT_EQ(c.read_line(), "");
             c.send(a.tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
         },
         "IMAP XOAUTH2 auth failed: NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"accepted",
         [](ScriptedConn& c) {
             test::greet_and_accept_login(c);
             c.read_line();
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so neither received() nor a dropped connection carries
        // over to the next one.
        ScriptedImapServer server(c.script);
        auto out = run_task(open(scripted_account(server.port()), with_token("tok")));
        EXPECT_EQ(out.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(out.tags, 1u);
            // The response has to be on the same line as the command, under the first tag. With
            // one tag used, the counter of 1 and A0001 agree.
            EXPECT_EQ(server.received().at(0), "A0001 AUTHENTICATE XOAUTH2 " + xoauth2_response("user@example.test", "tok"));
        }
    }
}

TEST(ImapConnectAccountScripted, OAuthAccountWithoutTokenSendsNothing) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        c.read_line();
    });
    // The getter succeeds but yields no token, which is not the same as failing. The opening must
    // turn the empty optional into an error of its own.
    set_access_token_getter([](const AccountConfig&, const MailSecrets&) -> rt::Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>{};
    });
    auto out = run_task(open(scripted_account(server.port()), MailSecrets{}));
    // Reset before the checks, so later tests get the default getter back.
    set_access_token_getter(nullptr);
    EXPECT_EQ(out.error, "OAuth2 auth requires an access token");
    // The greeting alone was exchanged: the missing token is noticed before any command goes out.
    EXPECT_TRUE(server.received().empty());
}

TEST(ImapConnectAccountScripted, ATricklingOpeningIsCutOff) {
    // Each byte of the greeting comes well within the time-out of one read;
    // the whole greeting would take 4 s of an opening allowed 1 s.
    ImapTimeouts short_opening;
    // Only the limit on the whole opening changes. The greeting is 20 bytes at 200 ms each, so
    // about five have arrived when the second is up.
    short_opening.open = std::chrono::seconds(1);
    set_imap_timeouts_for_tests(short_opening);
    ScriptedImapServer server([](ScriptedConn& c) {
        c.trickle("* OK ready for you\r\n", std::chrono::milliseconds(200));
        // Once the client has given up, no AUTHENTICATE will come, so the script must not wait for
        // one.
        if (c.closed()) return;
        auto a = c.expect("AUTHENTICATE ");
        c.send(a.tag + " OK authenticated\r\n");
        c.read_line();
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = run_task(open(scripted_account(server.port()), with_token("tok")));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Default-constructed time-outs put the normal limits back for the tests that follow.
    set_imap_timeouts_for_tests(ImapTimeouts{});
    EXPECT_EQ(out.error, "imap read: connection opening not completed within 1 s");
    // The bound lies between the 1 s limit and the 4 s greeting, leaving room for a slow machine.
    EXPECT_LT(seconds, 3.0);  // long before the greeting ends
}

TEST(SaslResponses, EncodeTheInitialResponses) {
    // "user=" 0x01 "auth=Bearer " 0x01 0x01: 20 bytes, 28 characters.
    EXPECT_EQ(xoauth2_response("", ""), "dXNlcj0BYXV0aD1CZWFyZXIgAQE=");
    // 5 + 5 bytes of user, 1 separator, 12 + 5 bytes of auth and 2 closing 0x01 make 30 bytes, so
    // 40 characters without padding.
    EXPECT_EQ(xoauth2_response("a@b.c", "tok-1"), "dXNlcj1hQGIuYwFhdXRoPUJlYXJlciB0b2stMQEB");
    // In SASL a lone "=" stands for an initial response that is present but empty.
    EXPECT_EQ(sasl_external_response(), "=");
}

// --- SELECT forms ---------------------------------------------------------------------

rt::Task<std::vector<std::string>> selects(std::uint16_t port) {
    std::vector<std::string> out;
    // This opens a bare connection without signing in, so the greeting has to be read by hand
    // before the first command. If connecting fails, the empty list fails the comparison.
    auto s = co_await testing::connect_session(port);
    if (!s) co_return out;
    (void)co_await imap_read_response(*s);
    // A known state is passed, but QRESYNC is not enabled yet, so the CONDSTORE form must be
    // chosen. The name holds a quote and a backslash to exercise the escaping.
    auto first = co_await imap_select_condstore(*s, "IN\"BOX\\", KnownMailboxState{7, 99});
    if (first) {
        // Gives "7 42 5 99" for the scripted reply: UIDVALIDITY, UIDNEXT, EXISTS, HIGHESTMODSEQ.
        out.push_back(std::to_string(first->uidvalidity) + " " + std::to_string(first->uidnext) + " " +
                      std::to_string(first->exists) + " " + std::to_string(first->highestmodseq.value_or(0)));
    } else {
        out.push_back(first.error());
    }
    // Set directly, so no ENABLE goes over the wire and the script need not expect one. The same
    // known state now yields (QRESYNC (7 99)).
    s->qresync_enabled = true;
    auto second = co_await imap_select_condstore(*s, "INBOX", KnownMailboxState{7, 99});
    out.push_back(second ? "ok" : second.error());
    // INBOX was selected by the call before, through the other function; both must share one
    // record of the selection for this to send nothing.
    auto third = co_await imap_select(*s, "INBOX");
    out.push_back(third ? "ok" : third.error());
    auto refused = co_await imap_select(*s, "&AMQ-rger");  // a name as listed goes back unchanged
    out.push_back(refused ? "ok" : refused.error());
    // The refusal above ended the selection, so this INBOX does need a real SELECT.
    auto again = co_await imap_select(*s, "INBOX");
    out.push_back(again ? "ok" : again.error());
    // Names as people read them; the last one is the selected mailbox in its
    // listed spelling.
    static constexpr const char* kNames[] = {"R&D", "Gel\xC3\xB6scht", "Gel&APY-scht"};
    // "&" is sent as "&-", giving R&-D. The ö is U+00F6, whose 16 bits in base64 are APY, giving
    // Gel&APY-scht. The third name is already that text, so it matches the current selection.
    for (const char* listed : kNames) {
        auto r = co_await imap_select(*s, listed);
        out.push_back(r ? "ok" : r.error());
    }
    // A line break in a name would end the command early and start another, so it is refused
    // before anything is sent.
    auto bad = co_await imap_select(*s, "a\r\nb");
    out.push_back(bad ? "ok" : bad.error());
    co_return out;
}

TEST(ImapSelectScripted, ChoosesTheFormAndKeepsTrackOfTheSelection) {
    ScriptedImapServer server([](ScriptedConn& c) {
        c.send("* OK ready\r\n");
        // The client asks for this on its own before choosing a SELECT form. The script answers it
        // once, so the second select must use the cached list.
        auto cap = c.expect("CAPABILITY");
        c.send("* CAPABILITY IMAP4rev1 CONDSTORE\r\n" + cap.tag + " OK done\r\n");
        // Without the C++ escapes the line is SELECT "IN\"BOX\\" (CONDSTORE).
        auto s1 = c.expect("SELECT \"IN\\\"BOX\\\\\" (CONDSTORE)");
        c.send("* 5 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 42] ok\r\n* OK [HIGHESTMODSEQ 99] ok\r\n" +
               s1.tag + " OK [READ-WRITE] done\r\n");
        auto s2 = c.expect("SELECT \"INBOX\" (QRESYNC (7 99))");
        c.send(s2.tag + " OK done\r\n");
        // imap_select of the selected INBOX sends nothing.
        auto s3 = c.expect("SELECT \"&AMQ-rger\"");
        c.send(s3.tag + " NO no such mailbox\r\n");
        auto s4 = c.expect("SELECT \"INBOX\"");
        c.send(s4.tag + " OK done\r\n");
        // A bare "&" and characters outside ASCII go as modified UTF-7; the
        // selected mailbox in its other spelling is not selected again.
        for (const char* line : {"SELECT \"R&-D\"", "SELECT \"Gel&APY-scht\""}) {
            auto sel = c.expect(line);
            c.send(sel.tag + " OK done\r\n");
        }
        // Nothing more should arrive: the last two calls are answered on the client side. A SELECT
        // sent here by mistake would get no reply.
        c.read_line();
    });
    auto out = run_task(selects(server.port()));
    const std::vector<std::string> expected = {
        "7 42 5 99", "ok", "ok", "SELECT &AMQ-rger failed: NO no such mailbox", "ok", "ok", "ok", "ok",
        "invalid character in IMAP string",
    };
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace halvrin::mail
