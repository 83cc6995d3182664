// A queued send with the submission server dying at each step of its SMTP
// dialogue (a scripted server, for the cuts a real one will not make on cue)
// while Dovecot holds the Sent folder: before the final "." the send goes
// back to "pending"; after it the delivery is unconfirmed, the send stays
// "sending" and the next run looks for its Message-ID in the Sent folder
// before it sends again. Nothing is sent twice, nothing is lost.
#include "mail/outbox/apply.hpp"

#include "mail/cache/store.hpp"
#include "support/offline_store.hpp"
#include "support/run_task.hpp"
#include "support/scripted_imap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halvrin::mail::outbox {
namespace {

using test::ScriptedConn;

// The steps of the dialogue the server can die after.
enum Step { kGreeting, kEhlo, kAuth, kMailFrom, kRcptTo, kData, kFinalDot, kNever };

struct SmtpPeer {
    std::atomic<int> die_at{kNever};
    std::atomic<int> connections{0};
    std::atomic<int> delivered{0};
    std::vector<std::string> last_data;

    // Reads one client line; false when the server is to die here.
    static bool line(ScriptedConn& c) { return !c.read_line().empty() || !c.closed(); }

    void serve(ScriptedConn& c) {
        ++connections;
        const int die = die_at.load();
        if (die == kGreeting) return c.drop();
        c.send("220 scripted\r\n");
        line(c);  // EHLO
        if (die == kEhlo) return c.drop();
        c.send("250-scripted\r\n250 AUTH XOAUTH2\r\n");
        line(c);  // AUTH
        if (die == kAuth) return c.drop();
        c.send("235 ok\r\n");
        line(c);  // MAIL FROM
        if (die == kMailFrom) return c.drop();
        c.send("250 ok\r\n");
        line(c);  // RCPT TO (one recipient)
        if (die == kRcptTo) return c.drop();
        c.send("250 ok\r\n");
        line(c);  // DATA
        if (die == kData) return c.drop();
        c.send("354 go\r\n");
        std::vector<std::string> data;
        for (std::string l; (l = c.read_line()) != "." && !c.closed();) data.push_back(l);
        if (die == kFinalDot) return c.drop();
        last_data = std::move(data);
        ++delivered;
        c.send("250 queued\r\n");
        line(c);  // QUIT
        c.send("221 bye\r\n");
    }
};

class SendFaults : public ::testing::Test {
protected:
    SmtpPeer peer;
    test::ScriptedImapServer smtp{[this](ScriptedConn& c) { peer.serve(c); }};
    test::Dovecot& d = test::Dovecot::shared();
    test::DovecotUser user = d.make_user("sendfault");
    test::OfflineStore store;
    AccountConfig account = [this] {
        auto a = test::dovecot_account(d, user);
        a.smtp_host = "127.0.0.1";
        a.smtp_port = smtp.port();
        a.smtp_security = Security::tls;
        return a;
    }();
    MailSecrets secrets = test::offline_secrets(user);

    static SendOp send_op(std::optional<std::string> id, bool skip_sent = false) {
        SendOp s;
        s.message.to = {"bob@example.net"};
        s.message.subject = "fault";
        s.message.body_text = "hello";
        s.message.message_id = std::move(id);
        s.skip_sent = skip_sent;
        return s;
    }
    template <class F>
    auto with_cache(F f) {
        auto cache = test::run_task(cache::open_mail_cache(store.deps.outbox.cache, account.id, secrets));
        EXPECT_TRUE(cache) << cache.error();
        return f(*cache);
    }
    std::int64_t enqueue(SendOp op) {
        return with_cache([&](MailCache& c) { return *outbox_enqueue(c, QueuedOp{std::move(op), std::nullopt}); });
    }
    std::vector<OutboxRow> rows() {
        return with_cache([](MailCache& c) { return *outbox_list(c); });
    }
    Result<FlushResult> flush(const AccountConfig& a) { return test::run_task(mail_outbox_flush(store.deps, a, secrets)); }
    std::string sent_uids() {
        return d.doveadm({"-f", "flow", "fetch", "-u", user.email, "uid", "mailbox", "Sent", "all"});
    }
};

TEST_F(SendFaults, DyingBeforeTheFinalDotLeavesThePendingSendForLater) {
    for (int step : {kGreeting, kEhlo, kAuth, kMailFrom, kRcptTo, kData}) {
        SCOPED_TRACE(step);
        const auto id = enqueue(send_op("<before-" + std::to_string(step) + "@example.org>"));
        peer.die_at = step;
        auto r = flush(account);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->stopped, "offline");
        EXPECT_EQ(r->done, 0u);
        const auto left = rows();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].id, id);
        EXPECT_EQ(left[0].state, "pending");
        EXPECT_EQ(left[0].attempts, 1u);
        ASSERT_TRUE(left[0].error);
        EXPECT_EQ(classify_failure(*left[0].error), FailureClass::offline) << *left[0].error;
        EXPECT_FALSE(left[0].error->starts_with(kSmtpDeliveryUnconfirmed)) << *left[0].error;
        ASSERT_TRUE(with_cache([&](MailCache& c) { return outbox_delete(c, id); }));
    }
    EXPECT_EQ(peer.delivered, 0);
}

TEST_F(SendFaults, UnconfirmedDeliveryIsLookedForBeforeItIsSentAgain) {
    // Queued by mail_apply while the server dies mid-dialogue: the id the
    // builder will write is fixed first.
    peer.die_at = kMailFrom;
    auto queued = test::run_task(mail_apply(store.deps, account, send_op("  <<fault-1@example.org>> "), secrets));
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_TRUE(queued->queued);
    EXPECT_EQ(queued->message_id, "<fault-1@example.org>");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(std::get<SendOp>(rows()[0].queued_op.op).message.message_id, "<fault-1@example.org>");

    // The server takes the data and dies before it answers the final ".".
    peer.die_at = kFinalDot;
    auto cut = flush(account);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->stopped, "offline");
    auto row = rows().at(0);
    EXPECT_EQ(row.state, "sending");
    EXPECT_EQ(row.attempts, 1u);
    ASSERT_TRUE(row.error);
    EXPECT_TRUE(row.error->starts_with(kSmtpDeliveryUnconfirmed)) << *row.error;
    const int connections = peer.connections;

    // IMAP out of reach: the Sent folder cannot be checked, nothing is sent.
    auto no_imap = account;
    no_imap.imap_port = 1;
    auto unchecked = flush(no_imap);
    ASSERT_TRUE(unchecked) << unchecked.error();
    EXPECT_EQ(unchecked->stopped, "offline");
    EXPECT_EQ(rows().at(0).state, "sending");
    EXPECT_EQ(peer.connections, connections);

    // The copy is in the Sent folder: delivered, done, not sent again.
    d.save_message(user.email, "Sent",
                   "From: x@example.org\r\nTo: bob@example.net\r\nSubject: fault\r\n"
                   "Message-ID: <fault-1@example.org>\r\n\r\nhello\r\n");
    store.take_events();
    auto found = flush(account);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->done, 1u);
    EXPECT_FALSE(found->stopped);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(peer.connections, connections);
    EXPECT_EQ(peer.delivered, 0);
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{account.id, 0, 0, 1}}));
}

TEST_F(SendFaults, UnconfirmedDeliveryNotInSentIsSentOnceMore) {
    enqueue(send_op("<fault-2@example.org>"));
    peer.die_at = kFinalDot;
    ASSERT_TRUE(flush(account));
    ASSERT_EQ(rows().at(0).state, "sending");
    peer.die_at = kNever;
    auto again = flush(account);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->done, 1u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(peer.delivered, 1);
    EXPECT_NE(std::find(peer.last_data.begin(), peer.last_data.end(), "Message-ID: <fault-2@example.org>"),
              peer.last_data.end());
    // Filed after the delivery, so a later check would find it.
    EXPECT_EQ(sent_uids(), "uid=1\n");
}

TEST_F(SendFaults, UnconfirmedDeliveryThatCannotBeLookedForIsGivenToTheUser) {
    enqueue(send_op("<fault-3@example.org>", /*skip_sent=*/true));
    peer.die_at = kFinalDot;
    ASSERT_TRUE(flush(account));
    ASSERT_EQ(rows().at(0).state, "sending");
    const int connections = peer.connections;
    auto r = flush(account);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->failed, 1u);
    const auto row = rows().at(0);
    EXPECT_EQ(row.state, "failed");
    EXPECT_EQ(row.error, std::string(kDeliveryUnclear));
    EXPECT_EQ(peer.connections, connections);
    EXPECT_EQ(peer.delivered, 0);
}

rt::Task<void> flush_into(const ReplayDeps& deps, AccountConfig a, MailSecrets s, std::optional<Result<FlushResult>>& out,
                          std::atomic<int>& left) {
    out.emplace(co_await mail_outbox_flush(deps, std::move(a), std::move(s)));
    --left;
}

// Three replays of one account started at once (a flush, a sync's flush,
// an apply's replay all take the same road): the queued send goes out once.
TEST_F(SendFaults, RacingReplaysSendOnce) {
    enqueue(send_op("<race@example.org>"));
    std::optional<Result<FlushResult>> r[3];
    std::atomic<int> left{3};
    for (auto& out : r) rt::Runtime::global().spawn(flush_into(store.deps, account, secrets, out, left));
    for (int i = 0; i < 600 && left > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(left, 0);
    std::uint32_t done = 0;
    for (auto& out : r) {
        ASSERT_TRUE(*out) << out->error();
        done += (*out)->done;
    }
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(peer.delivered, 1);
    EXPECT_EQ(peer.connections, 1);
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace halvrin::mail::outbox
