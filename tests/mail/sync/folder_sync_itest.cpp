// Folder synchronisation against real servers: Dovecot instances offering
// QRESYNC, only CONDSTORE, and neither, and Cyrus in both of its layouts
// (QRESYNC), each driven through a first sync of the newest messages,
// changes made behind the client's back (flag, expunge, new mail), an
// older-messages run and a UIDVALIDITY change, with the exact counts and
// folder states. Cyrus cannot rebuild INBOX in place, so its table syncs a
// folder of the person's own.
#include "mail/sync/commands.hpp"

#include "mail/cache/messages.hpp"
#include "mail/cache/store.hpp"
#include "mail/commands/read.hpp"
#include "mail/commands/session_pool.hpp"
#include "support/imap_cut_proxy.hpp"
#include "support/mail_servers.hpp"
#include "support/offline_store.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace halvrin::mail::sync {
namespace {

constexpr const char* kBase =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ NAMESPACE UIDPLUS MOVE SPECIAL-USE";

test::Dovecot& dovecot(const std::string& mode) {
    static test::Dovecot qresync;
    static test::Dovecot condstore([] {
        test::DovecotOptions o;
        o.imap_capability = std::string(kBase) + " CONDSTORE";
        return o;
    }());
    static test::Dovecot basic([] {
        test::DovecotOptions o;
        o.imap_capability = kBase;
        return o;
    }());
    if (mode == "qresync") return qresync;
    if (mode == "condstore") return condstore;
    return basic;
}

test::TestMailServer& server(const std::string& mode) {
    if (auto* c = test::cyrus_server(mode)) return *c;
    static test::DovecotServer qresync(dovecot("qresync")), condstore(dovecot("condstore")), basic(dovecot("basic"));
    if (mode == "qresync") return qresync;
    if (mode == "condstore") return condstore;
    return basic;
}

bool on_cyrus(const std::string& mode) { return mode.starts_with("cyrus"); }

std::string message(int i) {
    return fmt::format("From: a@example.org\r\nTo: b@example.org\r\nSubject: m{}\r\nMessage-ID: <m{}@x>\r\n\r\nbody {}\r\n",
                       i, i, i);
}

class FolderSync : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (on_cyrus(GetParam()) && !test::Cyrus::available()) {
            GTEST_FAIL() << "Cyrus IMAP is not unpacked here (scripts/install-deps)";
        }
        d = &server(GetParam());
        user = d->make_user("sync");
        account = user.account;
        secrets = user.secrets;
        secrets.cache_key = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";  // 32 bytes of 'k'
        if (on_cyrus(GetParam())) {
            box = d->own("Synced");
            d->create_folder(user, box);
        }
    }
    // What the sync reports as its mode: Cyrus offers QRESYNC.
    std::string mode() const { return on_cyrus(GetParam()) ? "qresync" : GetParam(); }

    test::TestMailServer* d = nullptr;
    test::MailUser user;
    test::OfflineStore store;
    AccountConfig account;
    MailSecrets secrets;
    std::string box = "INBOX";

    Result<SyncResult> sync(std::optional<std::uint32_t> limit) {
        return test::run_task(mail_sync_folder(store.deps, SyncFolderRequest{account, box, limit, secrets}));
    }
    Result<SyncResult> older(std::optional<std::uint32_t> limit) {
        return test::run_task(mail_sync_older(store.deps, SyncFolderRequest{account, box, limit, secrets}));
    }
    std::vector<std::uint32_t> cached_uids() {
        auto cache = test::run_task(cache::open_mail_cache(store.deps.outbox.cache, account.id, secrets));
        EXPECT_TRUE(cache) << cache.error();
        auto uids = cache::cache_list_uids(*cache, box);
        EXPECT_TRUE(uids);
        return *uids;
    }
    std::vector<MessageHeader> cached_page() {
        auto page = test::run_task(cache::mail_cache_page(store.deps.outbox.cache,
                                                          cache::CachePageRequest{account.id, box, 0, 50, secrets}));
        EXPECT_TRUE(page) << page.error();
        std::vector<MessageHeader> headers;
        for (const auto& text : page->items) headers.push_back(*message_header_from_text(text));
        return headers;
    }
};

TEST_P(FolderSync, FirstIncrementalOlderAndRebuilt) {
    for (int i = 1; i <= 5; ++i) d->save_message(user, box, message(i));

    // First sync: the newest three of five.
    auto first = sync(3);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->mode, mode());
    EXPECT_TRUE(first->full);
    EXPECT_EQ(first->added, 3u);
    EXPECT_EQ(first->updated, 0u);
    EXPECT_EQ(first->removed, 0u);
    EXPECT_EQ(first->cached, 3u);
    EXPECT_EQ(first->state.lower_uid, 3u);
    EXPECT_FALSE(first->state.complete);
    EXPECT_EQ(first->state.server_total, 5u);
    EXPECT_EQ(first->state.uidnext, 6u);
    EXPECT_EQ(first->state.unseen, 5u);  // not complete: the server's count
    EXPECT_NE(first->state.uidvalidity, 0u);
    EXPECT_EQ(first->state.highestmodseq.has_value(), mode() != "basic");
    EXPECT_GT(first->state.synced_at, 0);
    EXPECT_EQ(cached_uids(), (std::vector<std::uint32_t>{3, 4, 5}));

    // Nothing changed: nothing moves.
    auto same = sync(3);
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->full);
    EXPECT_EQ(same->added + same->updated + same->removed, 0u);
    EXPECT_EQ(same->cached, 3u);

    // Behind the client's back: one flag, one expunge, one new message.
    d->change_flags(user, box, "4", "\\Seen \\Flagged", true);
    d->expunge(user, box, "5");
    d->save_message(user, box, message(6));
    auto inc = sync(1);  // the limit plays no part in an incremental run
    ASSERT_TRUE(inc) << inc.error();
    EXPECT_FALSE(inc->full);
    EXPECT_EQ(inc->added, 1u);
    EXPECT_EQ(inc->updated, 1u);
    EXPECT_EQ(inc->removed, 1u);
    EXPECT_EQ(inc->cached, 3u);
    EXPECT_EQ(inc->state.uidnext, 7u);
    EXPECT_EQ(inc->state.server_total, 5u);
    EXPECT_EQ(inc->state.lower_uid, 3u);
    EXPECT_EQ(inc->state.unseen, 4u);
    EXPECT_EQ(cached_uids(), (std::vector<std::uint32_t>{3, 4, 6}));
    const auto page = cached_page();
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].uid, 6u);
    EXPECT_EQ(page[0].subject, "m6");
    EXPECT_TRUE(page[1].seen);
    EXPECT_TRUE(page[1].flagged);

    // Older: one at a time, then the rest.
    auto older1 = older(1);
    ASSERT_TRUE(older1) << older1.error();
    EXPECT_EQ(older1->mode, "older");
    EXPECT_EQ(older1->added, 1u);
    EXPECT_FALSE(older1->state.complete);
    EXPECT_EQ(older1->state.lower_uid, 2u);
    EXPECT_EQ(older1->state.uidnext, 7u);
    EXPECT_EQ(older1->cached, 4u);
    auto older2 = older(std::nullopt);
    ASSERT_TRUE(older2) << older2.error();
    EXPECT_EQ(older2->added, 1u);
    EXPECT_TRUE(older2->state.complete);
    EXPECT_EQ(older2->state.lower_uid, 1u);
    EXPECT_EQ(older2->cached, 5u);
    // Complete: nothing to fetch, the state unchanged.
    auto older3 = older(std::nullopt);
    ASSERT_TRUE(older3) << older3.error();
    EXPECT_EQ(older3->added, 0u);
    EXPECT_EQ(older3->state, older2->state);
    EXPECT_EQ(cached_uids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 6}));

    // A complete folder counts its unseen messages in the cache.
    auto complete = sync(std::nullopt);
    ASSERT_TRUE(complete) << complete.error();
    EXPECT_TRUE(complete->state.complete);
    EXPECT_EQ(complete->state.unseen, 4u);

    // The folder rebuilt on the server: everything cached goes, a full run.
    const std::uint32_t validity = d->rebuild(user, box);
    auto rebuilt = sync(2);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_TRUE(rebuilt->full);
    EXPECT_EQ(rebuilt->removed, 0u);
    EXPECT_EQ(rebuilt->state.uidvalidity, validity);
    EXPECT_EQ(rebuilt->added, 2u);
    EXPECT_EQ(rebuilt->cached, 2u);
    EXPECT_FALSE(rebuilt->state.complete);
}

TEST_P(FolderSync, EmptyFolderAndLimitEdges) {
    auto empty = sync(0);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->full);
    EXPECT_EQ(empty->added, 0u);
    EXPECT_TRUE(empty->state.complete);
    EXPECT_EQ(empty->state.lower_uid, 1u);
    EXPECT_EQ(empty->cached, 0u);

    for (int i = 1; i <= 3; ++i) d->save_message(user, box, message(i));
    d->rebuild(user, box);
    // Exactly limit messages: complete. Limit 0 counts as 1.
    auto exact = sync(3);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_TRUE(exact->full);
    EXPECT_TRUE(exact->state.complete);
    EXPECT_EQ(exact->state.lower_uid, 1u);
    d->rebuild(user, box);
    auto zero = sync(0);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(zero->added, 1u);
    EXPECT_EQ(zero->state.lower_uid, 3u);
    EXPECT_FALSE(zero->state.complete);
}

// The unseen count of a folder cached only in part is the server's, also
// when nothing changed and when a change falls outside the cached window.
TEST_P(FolderSync, UnseenOfAPartlyCachedFolderIsTheServers) {
    for (int i = 1; i <= 5; ++i) d->save_message(user, box, message(i));
    auto first = sync(2);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->state.unseen, 5u);
    enum class Change { none, seen, unseen, expunge };
    struct Step {
        Change change;
        const char* uids;
        std::uint32_t unseen, updated;
    } steps[] = {
        {Change::none, "", 5, 0},
        {Change::seen, "1", 4, 0},  // below the window
        {Change::none, "", 4, 0},
        {Change::seen, "5", 3, 1},  // in it
        {Change::unseen, "1:5", 5, 1},
        {Change::expunge, "2", 4, 0},
        {Change::none, "", 4, 0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].change == Change::seen || steps[i].change == Change::unseen) {
            d->change_flags(user, box, steps[i].uids, "\\Seen", steps[i].change == Change::seen);
        } else if (steps[i].change == Change::expunge) {
            d->expunge(user, box, steps[i].uids);
        }
        auto r = sync(2);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->state.unseen, steps[i].unseen) << "step " << i;
        EXPECT_EQ(r->updated, steps[i].updated) << "step " << i;
        EXPECT_FALSE(r->state.complete);
        EXPECT_EQ(r->cached, 2u);
    }
}

std::string bulk_message(std::size_t i) { return message(static_cast<int>(i + 1)); }

// More headers than one batch holds: each batch is written while the next
// one is fetched, and every one of them lands, newest first.
TEST_P(FolderSync, ManyBatchesAllStored) {
    d->save_messages(user, box, 2 * kHeaderBatch + 50, bulk_message);
    auto first = sync(2 * kHeaderBatch + 20);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->added, 2 * kHeaderBatch + 20);
    EXPECT_EQ(first->cached, 2 * kHeaderBatch + 20);
    EXPECT_EQ(first->state.lower_uid, 31u);
    const auto uids = cached_uids();
    ASSERT_EQ(uids.size(), 2 * kHeaderBatch + 20);
    EXPECT_EQ(uids.front(), 31u);
    EXPECT_EQ(uids.back(), 2 * kHeaderBatch + 50);
    const auto page = cached_page();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.front().subject, fmt::format("m{}", 2 * kHeaderBatch + 50));
}

// A folder synchronised again and again signs in once: the session stays
// signed in (with QRESYNC on where the server has it) for the next sync, but
// is never lent to a mail command, and one the server ended meanwhile is
// replaced without the sync failing.
TEST_P(FolderSync, SyncsKeepTheirOwnSignedInSession) {
    for (int i = 1; i <= 3; ++i) d->save_message(user, box, message(i));
    for (int round = 0; round < 3; ++round) {
        auto r = sync(std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->mode, mode());
        EXPECT_EQ(r->cached, 3u);
    }
    EXPECT_EQ(d->logins(user), 1u);

    auto listed = test::run_task(mail_list_messages(account, secrets, box, 0, 50));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(d->logins(user), 2u);
    auto again = sync(std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(d->logins(user), 2u);

    d->save_message(user, box, message(4));
    d->kick(user);
    auto after_kick = sync(std::nullopt);
    ASSERT_TRUE(after_kick) << after_kick.error();
    EXPECT_EQ(after_kick->added, 1u);
    EXPECT_EQ(after_kick->cached, 4u);
    EXPECT_EQ(d->logins(user), 3u);
}

// The kept session's connection goes down just as the next sync sends its
// first command, before the server took it: the sync runs once more on a
// new session and answers as if nothing happened.
TEST(FolderSyncKept, ASessionThatDiesAtTheFirstCommandIsReplaced) {
    test::Dovecot& d = dovecot("qresync");
    const auto user = d.make_user("cut");
    for (int i = 1; i <= 3; ++i) d.save_message(user.email, "INBOX", message(i));
    test::ImapCutProxy proxy{d.imap_port()};
    auto account = test::dovecot_account(d, user);
    account.imap_port = proxy.port();
    // The relay serves one connection at a time: the session the syncs keep
    // is closed before it goes.
    struct CloseKept {
        std::string account_id;
        ~CloseKept() { SessionPool::shared().drop_account(account_id); }
    } close_kept{account.id};
    const auto secrets = test::offline_secrets(user);
    test::OfflineStore store;
    auto sync = [&] {
        return test::run_task(mail_sync_folder(store.deps, SyncFolderRequest{account, "INBOX", std::nullopt, secrets}));
    };
    auto first = sync();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->added, 3u);

    d.save_message(user.email, "INBOX", message(4));
    proxy.cut_next("SELECT ", test::ImapCutProxy::Cut::before_server);
    auto second = sync();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(proxy.cut_done());
    EXPECT_EQ(second->mode, "qresync");
    EXPECT_EQ(second->added, 1u);
    EXPECT_EQ(second->cached, 4u);
    EXPECT_EQ(d.logins(user.email), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FolderSync, ::testing::Values("qresync", "condstore", "basic", "cyrus_debian", "cyrus"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace halvrin::mail::sync
