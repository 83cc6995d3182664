// The SMTP dialogue of the send routine against a scripted TLS server, for
// the replies and failures a real server will not give on cue.
#include "mail/commands/send.hpp"

#include "core/crypto/base64.hpp"
#include "support/scripted_imap.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail {
namespace {

using test::ScriptedConn;

// Plays a scripted TLS server against send_outgoing_message: the script reads what the client
// sends, checks it and gives the reply the test wants, while block_on drives the send. Scripts are
// built from open_and_login, which ends with an accepted login, and answer, which handles one line
// and its reply. They must follow the order of the protocol, since the client waits for replies.
// With no reply reference, no draft and no Sent copy, only the SMTP side is exercised. The
// arguments are held by reference and must live until block_on returns.
rt::Task<std::optional<Result<SendResult>>> send(const AccountConfig& a, const MailSecrets& s, const OutgoingMessage& m) {
    co_return co_await send_outgoing_message(a, s, m, std::nullopt, std::nullopt, std::nullopt, /*skip_sent=*/true);
}

AccountConfig tls_account(std::uint16_t port) {
    AccountConfig a;
    a.id = "acc";
    a.email = "ana@example.org";
    a.smtp_host = "127.0.0.1";
    a.smtp_port = port;
    a.smtp_security = Security::tls;
    a.auth_method = AuthMethod::oauth2;
    a.server_ca_pem = test::TestCa::shared().ca_pem;
    return a;
}

// The text `tok` and the account's address are both expected in the decoded AUTH line in
// open_and_login, so they have to change together.
MailSecrets token() {
    MailSecrets s;
    s.oauth = TokenSet{"tok", std::nullopt, 0, std::nullopt, {}, "https://issuer", "client"};
    return s;
}

OutgoingMessage message() {
    OutgoingMessage m;
    m.to = {"bob@example.net"};
    m.cc = {"carl@example.net"};
    // Bob is also in `to`; the delivery test expects a RCPT TO for him both times, so duplicates
    // are not merged.
    m.bcc = {"dora@example.net", "bob@example.net"};
    m.subject = "Dots";
    m.body_text = ".starts with a dot\n..two\nno line break at the end";
    return m;
}

// Greeting, EHLO with a multi-line answer, AUTH XOAUTH2 accepted.
void open_and_login(ScriptedConn& c) {
    c.send("220 scripted ESMTP\r\n");
    EXPECT_EQ(c.read_line(), "EHLO halvrin-dorv-app");
    // A hyphen after the code announces another line and a space marks the last, so the client has
    // to read all three before it sends AUTH.
    c.send("250-scripted\r\n250-AUTH XOAUTH2 EXTERNAL\r\n250 8BITMIME\r\n");
    const std::string auth = c.read_line();
    ASSERT_EQ(auth.rfind("AUTH XOAUTH2 ", 0), 0u) << auth;
    // 13 is the length of "AUTH XOAUTH2 " with its trailing space; the rest is the base64
    // response.
    auto decoded = crypto::base64_decode(auth.substr(13));
    ASSERT_TRUE(decoded);
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the `a` of `auth` is one.
    EXPECT_EQ(*decoded, "user=ana@example.org\x01" "auth=Bearer tok\x01\x01");
    c.send("235 2.7.0 accepted\r\n");
}

void answer(ScriptedConn& c, const std::string& want, const std::string& reply) {
    // EXPECT rather than ASSERT: a wrong line is recorded, but the reply still goes out and the
    // client is not left waiting for it.
    EXPECT_EQ(c.read_line(), want);
    c.send(reply + "\r\n");
}

TEST(SendOutgoingMessage, DeliversOverTlsWithEveryRecipientAndDotStuffedData) {
    std::vector<std::string> data;
    test::ScriptedImapServer server([&](ScriptedConn& c) {
        open_and_login(c);
        answer(c, "MAIL FROM:<ana@example.org>", "250 ok");
        // The envelope order is to, cc, bcc, with Bob's second entry at the end.
        for (const char* r : {"bob@example.net", "carl@example.net", "dora@example.net", "bob@example.net"}) {
            answer(c, std::string("RCPT TO:<") + r + ">", "250 ok");
        }
        answer(c, "DATA", "354 go ahead");
        // Lines are kept as they travelled, with dots still doubled. The closed() test ends the
        // loop if the client goes away before the final dot.
        for (std::string line; (line = c.read_line()) != "." && !c.closed();) data.push_back(line);
        c.send("250 2.0.0 queued\r\n");
        EXPECT_EQ(c.read_line(), "QUIT");
    });
    auto account = tls_account(server.port());
    auto secrets = token();
    auto msg = message();
    auto r = *rt::Runtime::global().block_on(send(account, secrets, msg));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->sent_uid);
    EXPECT_FALSE(r->sent_folder);
    EXPECT_EQ(r->message_id.front(), '<');
    // The body lines as they travelled: every line-initial dot doubled.
    const auto body = std::find(data.begin(), data.end(), "");
    // Without the empty line that separates headers from body, `body + 1` would step past the end.
    ASSERT_NE(body, data.end());
    // `.starts` travels as `..starts` and `..two` as `...two`. The last line received a CRLF of
    // its own, otherwise the final dot would have been glued to it.
    EXPECT_EQ(std::vector<std::string>(body + 1, data.end()),
              (std::vector<std::string>{"..starts with a dot", "...two", "no line break at the end"}));
    EXPECT_NE(std::find(data.begin(), data.end(), "Message-ID: " + r->message_id), data.end());
}

// The position of the first CR not followed by LF or LF not preceded by CR.
std::size_t lone_line_break(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A CR at the very end counts as lone. For "a\r.\r\n" the result is 1, the CR after `a`;
        // the bounds are tested first, so no index runs over.
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return i;
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return i;
    }
    return std::string::npos;
}

TEST(SendOutgoingMessage, LoneLineBreaksNeverReachTheWire) {
    // A lone CR before a dot line: a server that ends lines at a lone CR
    // would see the data end there and the next line as a command.
    std::string wire;
    // Reads single bytes up to the five-byte end mark instead of using read_line, so that lone
    // breaks stay visible in `wire`.
    test::ScriptedImapServer server([&](ScriptedConn& c) {
        open_and_login(c);
        answer(c, "MAIL FROM:<ana@example.org>", "250 ok");
        answer(c, "RCPT TO:<bob@example.net>", "250 ok");
        answer(c, "DATA", "354 go ahead");
        while (!wire.ends_with("\r\n.\r\n") && !c.closed()) wire += c.read_bytes(1);
        c.send("250 2.0.0 queued\r\n");
        EXPECT_EQ(c.read_line(), "QUIT");
    });
    auto account = tls_account(server.port());
    auto secrets = token();
    OutgoingMessage msg = message();
    msg.cc.clear();
    msg.bcc.clear();
    // Normalised, this is six lines: `a`, a dot, the MAIL FROM text, a dot, the RCPT TO text, a
    // dot. Each of the three dots must then be doubled, including the last one, which has no break
    // after it.
    msg.body_text = "a\r.\r\nMAIL FROM:<x@y>\r.\nRCPT TO:<z@w>\n.";
    msg.html = "<p>a\r.\r</p>";
    msg.calendar = CalendarPayload{"REQUEST", "BEGIN:VCALENDAR\r.\rEND:VCALENDAR"};
    auto r = *rt::Runtime::global().block_on(send(account, secrets, msg));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(wire.ends_with("\r\n.\r\n"));
    EXPECT_EQ(lone_line_break(wire), std::string::npos) << wire;
    // The only line that is a lone dot is the end of the data.
    EXPECT_EQ(wire.find("\r\n.\r\n"), wire.size() - 5) << wire;
    EXPECT_NE(wire.find("\r\na\r\n..\r\nMAIL FROM:<x@y>\r\n..\r\nRCPT TO:<z@w>\r\n..\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\n<p>a\r\n..\r\n</p>"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nBEGIN:VCALENDAR\r\n..\r\nEND:VCALENDAR"), std::string::npos) << wire;
}

TEST(SendOutgoingMessage, DialogueFailures) {
    struct Case {
        const char* name;
        std::function<void(ScriptedConn&)> script;
        // May be null, in which case the message is sent as message() builds it.
        std::function<void(OutgoingMessage&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"bad greeting",
         [](ScriptedConn& c) { c.send("554 5.3.2 go away\r\n"); }, nullptr,
         "smtp greeting: expected 220, got 554 5.3.2 go away"},
        {"token refused after the error challenge",
         [](ScriptedConn& c) {
             c.send("220 hi\r\n");
             answer(c, "EHLO halvrin-dorv-app", "250 hi");
             // The AUTH line is read and dropped; open_and_login is of no use here because it
             // accepts the token.
             c.read_line();
             c.send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n");
             // After a 334 challenge the client has to send an empty line before the server gives
             // its final 535. A client that stopped at the challenge would never see the real
             // reason.
             answer(c, "", "535 5.7.8 nope");
         },
         nullptr, "smtp AUTH XOAUTH2: expected 235, got 535 5.7.8 nope"},
        {"recipient answered 251",
         [](ScriptedConn& c) {
             open_and_login(c);
             answer(c, "MAIL FROM:<ana@example.org>", "250 ok");
             // 251 is a positive reply in SMTP, yet the send routine takes only 250 here. It stops
             // at this first recipient, so the script needs no lines for the others.
             answer(c, "RCPT TO:<bob@example.net>", "251 will forward");
         },
         nullptr, "smtp RCPT TO: expected 250, got 251 will forward"},
        {"no recipients after MAIL FROM",
         [](ScriptedConn& c) {
             open_and_login(c);
             // The empty list is noticed only after MAIL FROM was accepted, so the script has to
             // answer that much.
             answer(c, "MAIL FROM:<ana@example.org>", "250 ok");
         },
         [](OutgoingMessage& m) { m.to.clear(); m.cc.clear(); m.bcc.clear(); }, "no recipients"},
        {"multi-line refusal of DATA",
         [](ScriptedConn& c) {
             open_and_login(c);
             answer(c, "MAIL FROM:<ana@example.org>", "250 ok");
             answer(c, "RCPT TO:<bob@example.net>", "250 ok");
             // The inner CRLF turns this into a two-line reply; the error text keeps both lines,
             // joined by a bare LF.
             answer(c, "DATA", "554-no\r\n554 really not");
         },
         [](OutgoingMessage& m) { m.cc.clear(); m.bcc.clear(); }, "smtp DATA: expected 354, got 554-no\n554 really not"},
        {"connection lost after the final dot",
         [](ScriptedConn& c) {
             open_and_login(c);
             answer(c, "MAIL FROM:<ana@example.org>", "250 ok");
             answer(c, "RCPT TO:<bob@example.net>", "250 ok");
             answer(c, "DATA", "354 go");
             while (c.read_line() != "." && !c.closed()) {
             }
             // The data was complete but no reply came, so the client cannot tell whether the
             // server took the message. That is why this error has a prefix of its own instead of
             // naming a refused step.
             c.drop();
         },
         [](OutgoingMessage& m) { m.cc.clear(); m.bcc.clear(); },
         "smtp delivery unconfirmed: smtp read: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedImapServer server(c.script);
        auto account = tls_account(server.port());
        auto secrets = token();
        auto msg = message();
        if (c.change) c.change(msg);
        auto r = *rt::Runtime::global().block_on(send(account, secrets, msg));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Must be true for the lost connection alone; the other five cases are definite failures.
        EXPECT_EQ(smtp_delivery_unconfirmed(r.error()), c.error.starts_with("smtp delivery unconfirmed"));
    }
}

TEST(SendOutgoingMessage, RefusedBeforeAnyConnection) {
    struct Case {
        const char* name;
        std::function<void(OutgoingMessage&, AccountConfig&, MailSecrets&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"line break in a bcc address",
         [](OutgoingMessage& m, AccountConfig&, MailSecrets&) { m.bcc = {"x@y>\r\nRCPT TO:<evil@z"}; },
         "invalid recipient address: \"x@y>\\r\\nRCPT TO:<evil@z\""},
        {"broken attachment",
         [](OutgoingMessage& m, AccountConfig&, MailSecrets&) {
             // `@` has character code 64 and is not in the base64 alphabet, hence symbol 64 at
             // offset 0 in the message.
             m.attachments.push_back({"a.bin", "x/y", "@@@@", std::nullopt});
         },
         "attachment a.bin: invalid base64: Invalid symbol 64, offset 0."},
        {"no token", [](OutgoingMessage&, AccountConfig&, MailSecrets& s) { s.oauth.reset(); },
         "no stored OAuth token; please log in"},
        {"client certificate missing",
         [](OutgoingMessage&, AccountConfig& a, MailSecrets&) { a.auth_method = AuthMethod::client_cert; },
         "client-cert auth requires a provisioned certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The greeting is there so that a client which did connect would go on to send its EHLO.
        test::ScriptedImapServer server([](ScriptedConn& conn) { conn.send("220 hi\r\n"); });
        auto account = tls_account(server.port());
        auto secrets = token();
        auto msg = message();
        c.change(msg, account, secrets);
        auto r = *rt::Runtime::global().block_on(send(account, secrets, msg));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // That EHLO would show up here, so an empty record means the refusal came before anything
        // was said to the server.
        EXPECT_TRUE(server.received().empty());
    }
}

}  // namespace
}  // namespace halvrin::mail
