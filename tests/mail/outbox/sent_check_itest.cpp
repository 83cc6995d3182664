// The outbox's look into the Sent folder for a send whose delivery was never
// confirmed, against Cyrus IMAP in both of its usual layouts: only the
// person's own Sent counts. The same Message-ID in a colleague's or a
// shared Sent folder (both visible and writable) does not make the send
// delivered; the one in the person's own Sent does.
#include "mail/outbox/apply.hpp"

#include "mail/cache/store.hpp"
#include "mail/smtp/delivery.hpp"
#include "support/cyrus.hpp"
#include "support/offline_store.hpp"
#include "support/run_task.hpp"
#include "support/smtp_sink.hpp"
#include "support/submission.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace halvrin::mail::outbox {
namespace {

using test::Cyrus;

test::SmtpSink& sink() { return test::submission_sink(); }
test::Dovecot& submission() { return test::submission_dovecot(); }

class SentCheckOnCyrus : public ::testing::TestWithParam<Cyrus::Layout> {
protected:
    void SetUp() override {
        if (!Cyrus::available()) GTEST_FAIL() << "Cyrus IMAP is not unpacked here (scripts/install-deps)";
        cyrus = &Cyrus::shared(GetParam());
        user = cyrus->make_user("sentcheck");
        submission().add_user(user.email);
        account = user.account;
        account.smtp_host = "127.0.0.1";
        account.smtp_port = submission().submissions_port();
        account.smtp_security = Security::tls;
        secrets = user.secrets;
        secrets.cache_key = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
    }

    // A queued send left as "sending": the program ended before the server
    // confirmed it.
    void queue_unconfirmed(const std::string& message_id) {
        SendOp s;
        s.message.to = {"bob@example.net"};
        s.message.subject = "unconfirmed";
        s.message.body_text = "hello";
        s.message.message_id = message_id;
        auto cache = test::run_task(cache::open_mail_cache(store.deps.outbox.cache, account.id, secrets));
        ASSERT_TRUE(cache) << cache.error();
        auto id = outbox_enqueue(*cache, QueuedOp{std::move(s), std::nullopt});
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(outbox_set_state(*cache, *id, "sending", std::string(kSmtpDeliveryUnconfirmed), 1));
    }
    std::string copy(const std::string& message_id) {
        return fmt::format("From: {}\r\nTo: bob@example.net\r\nSubject: unconfirmed\r\nMessage-ID: {}\r\n\r\nhello\r\n",
                           user.email, message_id);
    }
    std::size_t copies_in(const std::string& mailbox, const std::string& message_id) {
        std::size_t n = 0;
        for (const auto& raw : cyrus->raw_messages(user, mailbox)) n += raw.find("Message-ID: " + message_id) != std::string::npos;
        return n;
    }

    Cyrus* cyrus = nullptr;
    Cyrus::User user;
    test::OfflineStore store;
    AccountConfig account;
    MailSecrets secrets;
};

TEST_P(SentCheckOnCyrus, OnlyThePersonsOwnSentCounts) {
    // In a colleague's and a shared Sent only: not delivered, so sent again,
    // and its copy filed in the person's own Sent.
    const std::string elsewhere = "<elsewhere@" + user.email + ">";
    queue_unconfirmed(elsewhere);
    const auto others = cyrus->others();
    for (const auto& other : {others[1], others[3]}) cyrus->save_message(user, other, copy(elsewhere));
    const auto before = sink().messages().size();
    auto r = test::run_task(mail_outbox_flush(store.deps, account, secrets));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->done, 1u);
    EXPECT_EQ(r->pending, 0u);
    ASSERT_TRUE(sink().wait_for(before + 1));
    EXPECT_EQ(copies_in(cyrus->own("Sent"), elsewhere), 1u);
    for (const auto& other : {others[1], others[3]}) EXPECT_EQ(copies_in(other, elsewhere), 1u) << other;

    // In the person's own Sent: delivered, nothing sent again.
    const std::string own = "<own@" + user.email + ">";
    queue_unconfirmed(own);
    cyrus->save_message(user, cyrus->own("Sent"), copy(own));
    auto found = test::run_task(mail_outbox_flush(store.deps, account, secrets));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->done, 1u);
    EXPECT_EQ(sink().messages().size(), before + 1);
    EXPECT_EQ(copies_in(cyrus->own("Sent"), own), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SentCheckOnCyrus, ::testing::Values(Cyrus::Layout::debian, Cyrus::Layout::cyrus),
                         [](const auto& info) { return info.param == Cyrus::Layout::debian ? "Debian" : "Cyrus"; });

}  // namespace
}  // namespace halvrin::mail::outbox
