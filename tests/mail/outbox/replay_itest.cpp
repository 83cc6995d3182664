// The outbox against a real Dovecot (and, for the queue replayed in order,
// Cyrus in both of its layouts): changes queued while the server cannot
// be reached, replayed in their order when it is back, with the outbox
// events; items given up with their reasons (a folder rebuilt on the server,
// a refusal) while the rest goes on; changes the server takes at once; a
// replay whose connection is cut at its command, before the command reached
// the server or after the server carried it out, loses nothing and does no
// harm when the change is sent again.
#include "mail/outbox/apply.hpp"

#include "mail/cache/store.hpp"
#include "support/imap_cut_proxy.hpp"
#include "support/mail_servers.hpp"
#include "support/offline_store.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace halvrin::mail::outbox {
namespace {

test::Dovecot& dovecot() { return test::Dovecot::shared(); }

std::string message(int i) {
    return fmt::format("From: a@example.org\r\nTo: b@example.org\r\nSubject: m{}\r\n\r\nbody {}\r\n", i, i);
}

// The outbox of one account as the tests drive it: its offline store, the
// account as it reaches the server and as it does not, its secrets.
class OutboxCalls {
protected:
    test::OfflineStore store;
    AccountConfig online, offline;
    MailSecrets secrets;

    void set_account(const AccountConfig& a, const MailSecrets& s) {
        online = a;
        offline = a;
        offline.imap_port = test::closed_port();
        secrets = s;
        secrets.cache_key = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";  // 32 bytes of 'k'
    }
    // The folder's cached state as a sync leaves it: queued changes keep its
    // UIDVALIDITY.
    void remember_inbox(std::uint32_t uidvalidity) {
        cache::FolderState st;
        st.uidvalidity = uidvalidity;
        auto cache = test::run_task(cache::open_mail_cache(store.deps.outbox.cache, online.id, secrets));
        ASSERT_TRUE(cache) << cache.error();
        ASSERT_TRUE(cache::cache_put_folder_state(*cache, "INBOX", st));
    }
    Result<ApplyResult> apply(const AccountConfig& a, OutboxOp op) {
        return test::run_task(mail_apply(store.deps, a, std::move(op), secrets));
    }
    Result<FlushResult> flush(const AccountConfig& a) { return test::run_task(mail_outbox_flush(store.deps, a, secrets)); }
    std::vector<OutboxRow> rows() {
        auto cache = test::run_task(cache::open_mail_cache(store.deps.outbox.cache, online.id, secrets));
        EXPECT_TRUE(cache) << cache.error();
        auto r = outbox_list(*cache);
        EXPECT_TRUE(r) << r.error();
        return *r;
    }
};

class Replay : public ::testing::Test, public OutboxCalls {
protected:
    test::DovecotUser user = dovecot().make_user("outbox");

    Replay() { set_account(test::dovecot_account(dovecot(), user), test::dovecot_secrets(user)); }

    void SetUp() override {
        for (int i = 1; i <= 4; ++i) dovecot().save_message(user.email, "INBOX", message(i));
        remember_folder();
    }

    void remember_folder() {
        const auto out = dovecot().doveadm({"-f", "flow", "mailbox", "status", "-u", user.email, "uidvalidity", "INBOX"});
        remember_inbox(static_cast<std::uint32_t>(std::stoul(out.substr(out.find('=') + 1))));
    }

    std::string fetch(const std::string& what, const std::string& mailbox) {
        return dovecot().doveadm({"-f", "flow", "fetch", "-u", user.email, what, "mailbox", mailbox, "all"});
    }
    // The messages of `mailbox` that match `query` (doveadm search words).
    std::size_t count(const std::string& mailbox, const std::string& query = "all") {
        const auto out = dovecot().doveadm({"search", "-u", user.email, "mailbox", mailbox, query});
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
};

// The same queue against each server of the tests.
class ReplayOn : public ::testing::TestWithParam<std::string>, public OutboxCalls {
protected:
    void SetUp() override {
        if (GetParam() != "dovecot" && !test::Cyrus::available()) {
            GTEST_FAIL() << "Cyrus IMAP is not unpacked here (scripts/install-deps)";
        }
        static test::DovecotServer dovecot_server(dovecot());
        d = test::cyrus_server(GetParam());
        if (!d) d = &dovecot_server;
        user = d->make_user("outbox");
        set_account(user.account, user.secrets);
        archive = d->own("Archive");
        if (GetParam() != "dovecot") d->create_folder(user, archive);
        for (int i = 1; i <= 4; ++i) d->save_message(user, "INBOX", message(i));
        remember_inbox(d->uidvalidity(user, "INBOX"));
    }

    test::TestMailServer* d = nullptr;
    test::MailUser user;
    std::string archive;
};

TEST_P(ReplayOn, QueuedWhileOfflineThenReplayedInOrder) {
    // Offline: each change is queued behind the ones before it.
    auto a = apply(offline, FlagsOp{"INBOX", {2}, {"flagged"}, true});
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->queued);
    EXPECT_EQ(a->affected, 1u);
    EXPECT_EQ(a->outbox, (OutboxCounts{1, 0}));
    auto b = apply(offline, MoveOp{"INBOX", archive, {2, 3}});
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(b->queued);
    EXPECT_EQ(b->affected, 2u);
    auto c = apply(offline, DeleteOp{"INBOX", {4}, false});
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->queued);
    EXPECT_EQ(c->outbox, (OutboxCounts{3, 0}));
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{online.id, 1, 0, 0}, {online.id, 2, 0, 0}, {online.id, 3, 0, 0}}));
    const auto queued = rows();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_TRUE(queued[0].queued_op.uidvalidity);
    EXPECT_EQ(queued[0].state, "pending");
    // The replay before the second change stopped at the first item's
    // UIDVALIDITY check, which leaves the row as it was.
    EXPECT_EQ(queued[0].attempts, 0u);
    EXPECT_FALSE(queued[0].error);

    // Still offline: a flush stops at the first item with the connection's text.
    auto stopped = flush(offline);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->stopped, "offline");
    EXPECT_EQ(stopped->pending, 3u);
    EXPECT_EQ(stopped->done, 0u);
    ASSERT_TRUE(stopped->stop_message);
    EXPECT_TRUE(stopped->stop_message->starts_with("tcp connect 127.0.0.1:")) << *stopped->stop_message;
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{online.id, 3, 0, 0}}));

    // Back online: all three in order (the flag before the move, so the
    // moved message carries it); the delete into the person's own Trash.
    auto done = flush(online);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->done, 3u);
    EXPECT_EQ(done->failed, 0u);
    EXPECT_EQ(done->pending, 0u);
    EXPECT_FALSE(done->stopped);
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{online.id, 0, 0, 3}}));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(d->uids(user, "INBOX"), (std::vector<std::uint32_t>{1}));
    const auto flags = d->flags(user, archive);
    EXPECT_NE(flags.find("\\Flagged"), std::string::npos) << flags;
    EXPECT_EQ(d->uids(user, archive), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(d->uids(user, d->own("Trash")), (std::vector<std::uint32_t>{1}));

    // Nothing pending: no session, no event.
    auto idle = flush(online);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(idle->done, 0u);
    EXPECT_TRUE(store.take_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ReplayOn, ::testing::Values("dovecot", "cyrus_debian", "cyrus"),
                         [](const auto& info) { return info.param; });

TEST_F(Replay, GivenUpItemsKeepTheirReasonAndTheRestGoesOn) {
    ASSERT_TRUE(apply(offline, FlagsOp{"INBOX", {1}, {"seen"}, true}));
    // A refusal that quotes "auth" after a successful sign-in.
    ASSERT_TRUE(apply(offline, MoveOp{"INBOX", "Authors", {2}}));
    ASSERT_TRUE(apply(offline, CopyOp{"INBOX", "Archive", {3}}));
    store.take_events();
    // The folder is rebuilt on the server: the flag change no longer names
    // the same messages. The copy names its source INBOX too.
    dovecot().doveadm({"mailbox", "update", "-u", user.email, "--uid-validity", "4242", "INBOX"});
    auto r = flush(online);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->done, 0u);
    EXPECT_EQ(r->failed, 3u);
    EXPECT_EQ(r->failed_total, 3u);
    EXPECT_FALSE(r->stopped);
    const auto failed = rows();
    ASSERT_EQ(failed.size(), 3u);
    for (const auto& row : failed) {
        EXPECT_EQ(row.state, "failed");
        EXPECT_EQ(row.error, std::string(kUidValidityChanged));
    }
    EXPECT_EQ(fetch("flags", "INBOX").find("\\Seen"), std::string::npos);

    // Without the check (retried after a sync under the new UIDVALIDITY the
    // rows keep their old value, so: discard and queue anew).
    auto discarded = test::run_task(mail_outbox_discard(store.deps.outbox, online.id, std::nullopt, secrets));
    ASSERT_TRUE(discarded) << discarded.error();
    remember_folder();
    ASSERT_TRUE(apply(offline, MoveOp{"INBOX", "Authors", {2}}));
    ASSERT_TRUE(apply(offline, CopyOp{"INBOX", "Archive", {3}}));
    store.take_events();
    auto second = flush(online);
    ASSERT_TRUE(second) << second.error();
    // The refusal gives the move up (the user sees and can discard it) and
    // does not stop the account's queue on a sign-in that succeeded.
    EXPECT_FALSE(second->stopped);
    EXPECT_EQ(second->failed, 1u);
    EXPECT_EQ(second->done, 1u);
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].state, "failed");
    ASSERT_TRUE(left[0].error);
    EXPECT_TRUE(left[0].error->starts_with("UID MOVE failed: ")) << *left[0].error;
    EXPECT_EQ(fetch("uid", "Archive"), "uid=1\n");
    auto gone = test::run_task(mail_outbox_discard(store.deps.outbox, online.id, left[0].id, secrets));
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, (OutboxCounts{0, 0}));
}

TEST_F(Replay, OnlineChangesAndSignInFailures) {
    auto moved = apply(online, MoveOp{"INBOX", "Archive", {1}});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(moved->queued);
    EXPECT_EQ(moved->new_uids, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(moved->outbox, (OutboxCounts{0, 0}));
    // Taken at once with an empty outbox: no event.
    EXPECT_TRUE(store.take_events().empty());
    auto trashed = apply(online, DeleteOp{"INBOX", {2}, false});
    ASSERT_TRUE(trashed) << trashed.error();
    EXPECT_EQ(fetch("uid", "Trash"), "uid=1\n");

    // A refused sign-in is the answer; nothing is queued.
    dovecot().revoke_token(user.token);
    auto refused = apply(online, FlagsOp{"INBOX", {3}, {"seen"}, true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(classify_failure(refused.error()), FailureClass::auth) << refused.error();
    EXPECT_TRUE(rows().empty());

    // With a change waiting, a replay stopped by the sign-in fails the next
    // change with its text and drops it.
    ASSERT_TRUE(apply(offline, FlagsOp{"INBOX", {3}, {"seen"}, true}));
    auto stopped = apply(online, FlagsOp{"INBOX", {4}, {"seen"}, true});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(classify_failure(stopped.error()), FailureClass::auth) << stopped.error();
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].state, "pending");
}

// A replay cut at one command by a relay in front of Dovecot, then run again
// over an intact connection.
struct Cut {
    const char* name;
    OutboxOp op;
    const char* command;  // the command line's text the cut waits for
    test::ImapCutProxy::Cut when;
    // The messages each folder holds at the end, and how many INBOX
    // messages carry \Flagged.
    std::vector<std::pair<std::string, std::size_t>> folders;
    std::size_t flagged = 0;
    // The item's attempts after the cut: a change cut while it is sent
    // counts one; a cut in the folder check before it leaves the item as
    // it was (no attempt, no error).
    std::uint32_t attempts = 1;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// The account reaches Dovecot through the relay.
class Relayed : public Replay {
protected:
    test::ImapCutProxy proxy{dovecot().imap_port()};
    AccountConfig relayed = [this] {
        auto a = online;
        a.imap_port = proxy.port();
        return a;
    }();
};

class ReplayCut : public Relayed, public ::testing::WithParamInterface<Cut> {};

using When = test::ImapCutProxy::Cut;
const Cut kCuts[] = {
    {"FlagsAnswerLost", FlagsOp{"INBOX", {1, 2}, {"flagged"}, true}, "UID STORE ", When::after_server,
     {{"INBOX", 4}}, 2},
    {"MoveAnswerLost", MoveOp{"INBOX", "Archive", {2, 3}}, "UID MOVE ", When::after_server,
     {{"INBOX", 2}, {"Archive", 2}}},
    {"MoveNeverSent", MoveOp{"INBOX", "Archive", {2, 3}}, "UID MOVE ", When::before_server,
     {{"INBOX", 2}, {"Archive", 2}}},
    {"TrashAnswerLost", DeleteOp{"INBOX", {2}, false}, "UID MOVE ", When::after_server,
     {{"INBOX", 3}, {"Trash", 1}}},
    {"ExpungeAnswerLost", DeleteOp{"INBOX", {2}, true}, "UID EXPUNGE ", When::after_server,
     {{"INBOX", 3}, {"Trash", 0}}},
    {"DeletedFlagNeverSent", DeleteOp{"INBOX", {2}, true}, "UID STORE ", When::before_server,
     {{"INBOX", 3}, {"Trash", 0}}},
    // Flagged \Deleted on the server, not yet removed.
    {"ExpungeNeverSent", DeleteOp{"INBOX", {2}, true}, "UID EXPUNGE ", When::before_server,
     {{"INBOX", 3}, {"Trash", 0}}},
    {"FolderCheckAnswerLost", MoveOp{"INBOX", "Archive", {1}}, "SELECT ", When::after_server,
     {{"INBOX", 3}, {"Archive", 1}}, 0, 0},
};

TEST_P(ReplayCut, NothingLostNothingDoneTwiceInAWayThatHarms) {
    const Cut& c = GetParam();
    // Another client marked message 4 for deletion: a permanent delete of
    // other UIDs must leave it.
    dovecot().doveadm({"flags", "add", "-u", user.email, "\\Deleted", "mailbox", "INBOX", "uid", "4"});
    auto queued = apply(offline, c.op);
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(queued->queued);
    store.take_events();

    proxy.cut_next(c.command, c.when);
    auto cut = flush(relayed);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_TRUE(proxy.cut_done());
    // A lost connection is the server out of reach: the item waits, with
    // the connection's text and one more attempt, and the run stops.
    EXPECT_EQ(cut->stopped, "offline");
    EXPECT_EQ(cut->done, 0u);
    EXPECT_EQ(cut->failed, 0u);
    EXPECT_EQ(cut->pending, 1u);
    const auto waiting = rows();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].state, "pending");
    EXPECT_EQ(waiting[0].attempts, c.attempts);
    if (c.attempts == 0) {
        EXPECT_FALSE(waiting[0].error);
    } else {
        ASSERT_TRUE(waiting[0].error);
        EXPECT_EQ(classify_failure(*waiting[0].error), FailureClass::offline) << *waiting[0].error;
    }
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{online.id, 1, 0, 0}}));
    const auto sent = proxy.forwarded();
    const auto reached = std::count_if(sent.begin(), sent.end(), [&](const std::string& l) { return l.starts_with(c.command); });
    EXPECT_EQ(reached, c.when == When::after_server ? 1 : 0);

    // The connection holds: the change goes out (again) and leaves the queue.
    auto again = flush(relayed);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->stopped) << again->stop_message.value_or("");
    EXPECT_EQ(again->done, 1u);
    EXPECT_EQ(again->failed, 0u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{online.id, 0, 0, 1}}));

    for (const auto& [folder, n] : c.folders) EXPECT_EQ(count(folder), n) << folder;
    EXPECT_EQ(count("INBOX", "flagged"), c.flagged);
    EXPECT_NE(fetch("flags", "INBOX").find("\\Deleted"), std::string::npos) << "message 4 keeps its mark";
    EXPECT_NE(fetch("uid", "INBOX").find("uid=4"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AtEachCommand, ReplayCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut>& i) { return std::string(i.param.name); });

// A change tried online whose answer is lost after the server moved the
// messages is queued like one that never got there; sent again, it finds
// them gone and moves nothing else.
TEST_F(Relayed, AnOnlineMoveWhoseAnswerIsLostIsQueuedAndHarmlessLater) {
    proxy.cut_next("UID MOVE ", test::ImapCutProxy::Cut::after_server);
    auto r = apply(relayed, MoveOp{"INBOX", "Archive", {2}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(proxy.cut_done());
    EXPECT_TRUE(r->queued);
    EXPECT_EQ(r->outbox, (OutboxCounts{1, 0}));
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{online.id, 1, 0, 0}}));
    EXPECT_EQ(count("Archive"), 1u);

    auto again = flush(relayed);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->done, 1u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(fetch("uid", "INBOX"), "uid=1\nuid=3\nuid=4\n");
    EXPECT_EQ(count("Archive"), 1u);
}

}  // namespace
}  // namespace halvrin::mail::outbox
