// Delivery through a real submission server (Dovecot, STARTTLS and TLS from
// the first byte, XOAUTH2 and EXTERNAL) relaying to the test's SMTP sink; the
// Sent copy, the reply flag and the draft removal checked over IMAP.
#include "mail/commands/send.hpp"

#include "mail/imap/connect.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/wire/fetch.hpp"
#include "support/dovecot.hpp"
#include "support/smtp_sink.hpp"
#include "support/submission.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail {
namespace {

// Runs send_outgoing_message against the submission server and checks both ends: the relayed
// message in the sink, and the state of the mailbox over IMAP. A test makes a new user through an
// account helper, sends through `send`, waits for the sink and then reads the mailbox back through
// `fetch`. The sink is shared and may already hold other messages, so a delivering test notes the
// count first and finds its own message at that index. This relies on nothing else delivering in
// the meantime.
test::SmtpSink& sink() { return test::submission_sink(); }
test::Dovecot& dovecot() { return test::submission_dovecot(); }

using halvrin::test::run_task;

struct Account {
    AccountConfig config;
    MailSecrets secrets;
};

Account oauth_account(Security security) {
    auto user = dovecot().make_user("send");
    Account a;
    a.config.id = "acc-" + user.email;
    a.config.email = user.email;
    a.config.display_name = "Sender";
    a.config.imap_host = "127.0.0.1";
    a.config.imap_port = dovecot().imap_port();
    a.config.smtp_host = "127.0.0.1";
    a.config.smtp_security = security;
    // Port and security must agree: with Security::tls the handshake comes first, while the
    // submission port starts in plain text and is upgraded by STARTTLS.
    a.config.smtp_port = security == Security::tls ? dovecot().submissions_port() : dovecot().submission_port();
    a.config.server_ca_pem = dovecot().ca_pem();
    a.config.auth_method = AuthMethod::oauth2;
    a.secrets.oauth = TokenSet{user.token, std::nullopt, 4102444800, user.email, {}, "https://issuer", "client"};
    return a;
}

Account cert_account(Security security) {
    Account a = oauth_account(security);
    auto cert = dovecot().client_cert(a.config.email);
    a.config.auth_method = AuthMethod::client_cert;
    // Dropping the OAuth token along with the other secrets means that a login that succeeds
    // cannot have used it.
    a.secrets = MailSecrets{};
    a.secrets.cert_pem = cert.cert_pem;
    a.secrets.key_pem = cert.key_pem;
    return a;
}

// The raw bytes and flags of one message, over IMAP.
struct Stored {
    std::string raw;
    MessageFlags flags;
    bool found = false;
};

// Opens an IMAP session of its own, so it sees what the server has stored. A UID that no longer
// exists is not an error: the command succeeds without FETCH data and `found` stays false. The
// account is held by reference and must outlive the task.
rt::Task<Result<Stored>> fetch(const Account& a, std::string folder, std::uint32_t uid) {
    auto s = co_await imap_connect_account(a.config, a.secrets);
    if (!s) co_return fail(s.error());
    if (auto sel = co_await imap_select(*s, folder); !sel) co_return fail(sel.error());
    // PEEK matters: a plain BODY[] fetch would set \Seen itself, and the check that the Sent copy
    // is already marked seen would prove nothing.
    auto r = co_await imap_run_command(*s, "UID FETCH " + std::to_string(uid) + " (FLAGS BODY.PEEK[])");
    if (!r) co_return fail(r.error());
    Stored out;
    for (const auto& u : r->untagged) {
        const auto f = read_fetch(u);
        // The server may mix other untagged responses into the answer; those are passed over.
        if (!f) continue;
        out.found = true;
        if (f->flags) out.flags = f->flags->flags;
        if (const auto body = f->first_section_data()) out.raw = std::string(*body);
    }
    (void)co_await imap_run_command(*s, "LOGOUT");
    co_return out;
}

// The message, reply reference and draft UID are parameters by value and live in the coroutine
// frame; the account is only referenced, so it has to stay alive until run_task returns.
rt::Task<Result<SendResult>> send(const Account& a, OutgoingMessage m, std::optional<ReplyRef> ref,
                                  std::optional<std::uint32_t> draft, bool skip_sent) {
    co_return co_await send_outgoing_message(a.config, a.secrets, m, ref, draft, std::nullopt, skip_sent);
}

// Its Message-ID is the one the reply test names in In-Reply-To and References.
const char* kOriginal = "From: bob@example.net\r\nTo: x@example.org\r\nSubject: original\r\nMessage-ID: <orig@x>\r\n\r\nhi\r\n";

TEST(SendOverSubmission, StartTlsXoauth2WithSentCopyReplyFlagAndDraftRemoval) {
    Account a = oauth_account(Security::starttls);
    const auto original = dovecot().save_message(a.config.email, "INBOX", kOriginal);
    const auto draft = dovecot().save_message(a.config.email, "Drafts", "Subject: draft\r\n\r\nunfinished\r\n");
    const auto before = sink().messages().size();

    OutgoingMessage m;
    m.from = "ceo@elsewhere.example";  // not the account's: its own address is used
    m.to = {"bob@example.net"};
    // A bcc recipient has to appear in the envelope and nowhere in the message itself.
    m.bcc = {"hidden@example.net"};
    m.subject = "Re: original";
    // A line holding a single dot would end the SMTP data if it were not doubled, and a line
    // starting with two dots shows whether exactly one is added and removed. The last line has no
    // break, so the sender has to supply one before the final dot.
    m.body_text = "answer\n.\n.. dots\nlast line without break";
    m.in_reply_to = "<orig@x>";
    m.references = {"<orig@x>"};
    // With no third value in the ReplyRef, the original is expected to end up \Answered; the
    // forward test passes "forward" there.
    auto sent = run_task(send(a, m, ReplyRef{"INBOX", original, std::nullopt}, draft, false));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->sent_folder, "Sent");
    ASSERT_TRUE(sent->sent_uid);

    // The server relays the message after accepting it, so the send may return before the sink has
    // it.
    ASSERT_TRUE(sink().wait_for(before + 1));
    const auto got = sink().messages()[before];
    EXPECT_EQ(got.mail_from, a.config.email);
    EXPECT_EQ(got.rcpt_to, (std::vector<std::string>{"bob@example.net", "hidden@example.net"}));

    auto copy = run_task(fetch(a, "Sent", *sent->sent_uid));
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(copy->flags.seen);
    // The relayed data is the message as built (the relay may put trace
    // headers in front; the last line got its CRLF for the final dot).
    ASSERT_FALSE(copy->raw.empty());
    std::string expected = copy->raw;
    if (!expected.ends_with("\r\n")) expected += "\r\n";
    // The sizes are unsigned: without this check, a shorter message would make the subtraction
    // below wrap around.
    ASSERT_GE(got.data.size(), expected.size());
    EXPECT_EQ(got.data.substr(got.data.size() - expected.size()), expected);
    EXPECT_NE(copy->raw.find("Message-ID: " + sent->message_id + "\r\n"), std::string::npos);
    EXPECT_NE(copy->raw.find("From: \"Sender\" <" + a.config.email + ">\r\n"), std::string::npos);
    EXPECT_EQ(copy->raw.find("hidden@example.net"), std::string::npos) << "Bcc must not show";
    EXPECT_NE(copy->raw.find("\r\n.\r\n.. dots\r\n"), std::string::npos);

    auto replied = run_task(fetch(a, "INBOX", original));
    ASSERT_TRUE(replied) << replied.error();
    EXPECT_TRUE(replied->flags.answered);
    auto gone = run_task(fetch(a, "Drafts", draft));
    ASSERT_TRUE(gone) << gone.error();
    // The fetch itself succeeded, so a false `found` means that the draft is gone, not that the
    // lookup failed.
    EXPECT_FALSE(gone->found);
}

TEST(SendOverSubmission, ImplicitTlsExternalForwardWithoutSentCopy) {
    Account a = cert_account(Security::tls);
    const auto original = dovecot().save_message(a.config.email, "INBOX", kOriginal);
    const auto before = sink().messages().size();
    OutgoingMessage m;
    m.to = {"carl@example.net"};
    m.subject = "Fwd: original";
    m.body_text = "see below";
    // The last argument skips the Sent copy, which is why neither a folder nor a UID comes back.
    // The reply reference is still acted on and sets the forwarded flag.
    auto sent = run_task(send(a, m, ReplyRef{"INBOX", original, "forward"}, std::nullopt, true));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(sent->sent_folder);
    EXPECT_FALSE(sent->sent_uid);
    ASSERT_TRUE(sink().wait_for(before + 1));
    EXPECT_EQ(sink().messages()[before].rcpt_to, std::vector<std::string>{"carl@example.net"});
    auto fwd = run_task(fetch(a, "INBOX", original));
    ASSERT_TRUE(fwd) << fwd.error();
    EXPECT_TRUE(fwd->flags.forwarded);
}

TEST(SendOverSubmission, LoneLineBreaksArriveAsLineEnds) {
    Account a = oauth_account(Security::tls);
    const auto before = sink().messages().size();
    OutgoingMessage m;
    m.to = {"bob@example.net"};
    m.subject = "lone breaks";
    // Mixes lone CR, CRLF and lone LF. Each must become one CRLF, so `a\r.\r\n` arrives as the
    // lines `a` and `.`, and the lines that look like SMTP commands must stay text.
    m.body_text = "a\r.\r\nMAIL FROM:<x@y>\rRCPT TO:<z@w>\n.\nend";
    m.html = "<p>a\r.\r</p>";
    auto sent = run_task(send(a, m, std::nullopt, std::nullopt, false));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(sink().wait_for(before + 1));
    const auto got = sink().messages()[before];
    EXPECT_EQ(got.rcpt_to, std::vector<std::string>{"bob@example.net"});
    for (std::size_t i = 0; i < got.data.size(); ++i) {
        if (got.data[i] == '\r') {
            // A CR as the very last byte fails too, since the substring is then one character
            // long.
            ASSERT_EQ(got.data.substr(i, 2), "\r\n") << "lone CR at " << i;
        } else if (got.data[i] == '\n') {
            ASSERT_EQ(got.data.substr(i - 1, 2), "\r\n") << "lone LF at " << i;
        }
    }
    EXPECT_NE(got.data.find("\r\na\r\n.\r\nMAIL FROM:<x@y>\r\nRCPT TO:<z@w>\r\n.\r\nend"), std::string::npos) << got.data;
    auto copy = run_task(fetch(a, "Sent", *sent->sent_uid));
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_NE(copy->raw.find("\r\n<p>a\r\n.\r\n</p>"), std::string::npos) << copy->raw;
    // A second message here would mean that the MAIL FROM line in the body had been run as a
    // command.
    EXPECT_EQ(sink().messages().size(), before + 1);
}

TEST(SendOverSubmission, RefusedToken) {
    Account a = oauth_account(Security::starttls);
    // Only the token is replaced; the user exists, so the refusal comes from the credential.
    a.secrets.oauth->access_token = "not-a-valid-token";
    OutgoingMessage m;
    m.to = {"bob@example.net"};
    m.subject = "x";
    auto sent = run_task(send(a, m, std::nullopt, std::nullopt, true));
    ASSERT_FALSE(sent);
    // Only the start is compared, because the text after 535 is the server's own wording.
    EXPECT_EQ(sent.error().rfind("smtp AUTH XOAUTH2: expected 235, got 535", 0), 0u) << sent.error();
}

}  // namespace
}  // namespace halvrin::mail
