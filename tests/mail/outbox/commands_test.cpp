/*
 * Runs the outbox commands for status, retry and discard against a real cache in a temporary
 * directory, with an in-memory keyring behind it. The seed leaves one row pending, one sending and
 * one failed; the commands then open the same account's cache by themselves, return counts and
 * report changes through the event callback, which collects them for the tests. A separate table
 * checks how error texts are sorted into failure classes.
 */
#include "mail/outbox/commands.hpp"

#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace halvrin::mail::outbox {
namespace {

class QueueCommands : public ::testing::Test {
protected:
    test::MemoryKeyring keyring;
    test::TempDir dir{"outbox-cmd"};
    cache::CacheLocks locks;
    // Guards the list while the callback appends. The tests read it without the lock, after the
    // command has returned.
    std::mutex mu;
    std::vector<OutboxEvent> events;
    // Both callbacks hold the fixture's this pointer and read dir and events when called, so deps
    // must not be used after the fixture is gone.
    OutboxDeps deps{{&locks, [this]() -> Result<std::string> { return dir.path().string(); }},
                    [this](const OutboxEvent& e) {
                        std::lock_guard l(mu);
                        events.push_back(e);
                    }};

    // Queues: a flag change (pending), a send (sending), a move (failed).
    void seed() {
        // The cache handle closes when the seed returns. A failed ASSERT in here ends only this
        // function, not the test that called it.
        auto c = test::run_task(cache::open_mail_cache(deps.cache, "acct", {}));
        ASSERT_TRUE(c) << c.error();
        SendOp send;
        send.message.to = {"a@x", "b@x"};
        send.message.cc = {"c@x"};
        send.message.bcc = {"hidden@x"};
        send.message.subject = "Hallo";
        // In the fresh queue the rows get the ids 1, 2 and 3 in this order, and the tests below
        // use 1 and 3 as literals. Queue another row before these and those tests act on the wrong
        // items.
        const auto f = outbox_enqueue(*c, {FlagsOp{"INBOX", {1, 2}, {"\\Seen"}, true}, 3});
        const auto s = outbox_enqueue(*c, {send, std::nullopt});
        const auto m = outbox_enqueue(*c, {MoveOp{"INBOX", "Archiv", {4}}, 3});
        ASSERT_TRUE(f && s && m);
        // The send has to be pending for the claim, which names the state it expects and moves the
        // row on to sending.
        ASSERT_TRUE(outbox_claim_send(*c, *s, "pending"));
        ASSERT_TRUE(outbox_set_state(*c, *m, "failed", std::string("UID MOVE failed: no"), 1));
    }
};

TEST_F(QueueCommands, StatusOfAnEmptyOutbox) {
    auto s = test::run_task(mail_outbox_status(deps, "acct", {}));
    ASSERT_TRUE(s);
    std::string out;
    serialize_outbox_status(*s, out);
    EXPECT_EQ(out, R"({"pending":0,"failed":0,"items":[]})");
    EXPECT_TRUE(events.empty());
}

TEST_F(QueueCommands, StatusSummarisesEachItem) {
    seed();
    auto s = test::run_task(mail_outbox_status(deps, "acct", {}));
    ASSERT_TRUE(s) << s.error();
    // The sending row counts as pending: flags and send make 2, and the move is the 1 failed.
    EXPECT_EQ(s->pending, 2u);
    EXPECT_EQ(s->failed, 1u);
    ASSERT_EQ(s->items.size(), 3u);
    EXPECT_EQ(s->items[0].kind, "flags");
    EXPECT_EQ(s->items[0].folder, "INBOX");
    EXPECT_EQ(s->items[0].count, 2u);
    EXPECT_EQ(s->items[1].state, "sending");
    EXPECT_EQ(s->items[1].subject, "Hallo");
    EXPECT_EQ(s->items[1].to, (std::vector<std::string>{"a@x", "b@x", "c@x"})) << "to and cc, never bcc";
    EXPECT_EQ(s->items[1].count, 1u);
    EXPECT_EQ(s->items[2].target, "Archiv");
    EXPECT_EQ(s->items[2].error, "UID MOVE failed: no");
    std::string out;
    serialize_outbox_status(*s, out);
    EXPECT_NE(out.find(R"("kind":"move","state":"failed","createdAt":)"), std::string::npos) << out;
    // Items that aren't sends still write both members, as null and as an empty list, so a reader
    // can rely on finding them.
    EXPECT_NE(out.find(R"("subject":null,"to":[]})"), std::string::npos) << out;
}

TEST_F(QueueCommands, RetryAndDiscardActOnFailedItemsOnlyAndEmit) {
    seed();
    auto none = test::run_task(mail_outbox_retry(deps, "acct", 1, {}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (OutboxCounts{2, 1})) << "a pending id changes nothing";
    // Without an id, every failed row is retried. The move goes back to pending, so 2 and 1 become
    // 3 and 0.
    auto retried = test::run_task(mail_outbox_retry(deps, "acct", std::nullopt, {}));
    EXPECT_EQ(*retried, (OutboxCounts{3, 0}));
    {
        auto c = test::run_task(cache::open_mail_cache(deps.cache, "acct", {}));
        // Fails the move once more, so that the discard has something to remove. It goes to the
        // cache directly and therefore emits no event.
        ASSERT_TRUE(outbox_set_state(*c, 3, "failed", std::string("x"), 1));
    }
    auto discarded = test::run_task(mail_outbox_discard(deps, "acct", std::nullopt, {}));
    EXPECT_EQ(*discarded, (OutboxCounts{2, 0})) << "the sending item stays";
    // One event per command, including the first retry, which changed nothing: its event carries
    // the counts as they were, 2 and 1.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (OutboxEvent{"acct", 2, 1, 0}));
    EXPECT_EQ(events[2], (OutboxEvent{"acct", 2, 0, 0}));
    std::string out;
    serialize_outbox_event(events[0], out);
    EXPECT_EQ(out, R"({"accountId":"acct","pending":2,"failed":1,"done":0})");
}

TEST_F(QueueCommands, LockedStoreFailsWithoutEvent) {
    seed();
    // Set after the seed, which needs the keyring to open the cache. The discard then fails at
    // opening, before it has any counts to report.
    keyring.store->fail_every_call(platform::CredentialError::no_storage_access("locked"));
    auto r = test::run_task(mail_outbox_discard(deps, "acct", std::nullopt, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't access platform secure storage: locked");
    EXPECT_TRUE(events.empty());
}

TEST(FailureClasses, Table) {
    // Matching ignores ASCII letter case, and offline is tried before auth: "auth failed:
    // connection refused" fits both and counts as offline. A text that fits neither, the empty one
    // included, is permanent.
    struct Case {
        const char* text;
        FailureClass cls;
    } cases[] = {
        {"read: Connection RESET by peer", FailureClass::offline},
        {"TCP CONNECT imap:993: refused", FailureClass::offline},
        {"token endpoint HTTP 400: invalid_grant", FailureClass::auth},
        {"certificate required", FailureClass::auth},
        {"unauthorised", FailureClass::auth},
        {"auth failed: connection refused", FailureClass::offline},
        {"UID MOVE failed: no such folder", FailureClass::permanent},
        {"", FailureClass::permanent},
        {"TCP CONNECT \xC3\x84", FailureClass::offline},
        {"T\xC3\x84P", FailureClass::permanent},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_failure(c.text), c.cls) << c.text;
}

}  // namespace
}  // namespace halvrin::mail::outbox
