/*
 * Exercises the outbox table functions directly on a cache database, with no mail server and no
 * replay. The tests put changes in through the fixture's enqueue, move the rows between pending,
 * sending and failed, and read the outcome back through the listing and the counts. Raw SQL sets
 * up or checks what those functions do not expose, such as a payload copied to another row or an
 * update that the database refuses. The row id ties the steps together: state changes name it, and
 * stored texts are sealed under it.
 */
#include "mail/outbox/queue.hpp"

#include "../cache/cache_fixture.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail::outbox {
namespace {

using cache::testing::OpenCache;

template <class T>
std::string error_of(const Result<T>& r) {
    // A success gives "ok", so a call that should have failed shows up as a plain mismatch. An
    // error text without " at line " stays whole, since substr accepts npos as its length.
    if (r) return "ok";
    return r.error().substr(0, r.error().find(" at line "));
}

// Only the UID varies, so comparing a listed op with flags_op(n) tells which enqueue the row came
// from.
QueuedOp flags_op(std::uint32_t uid) { return QueuedOp{FlagsOp{"INBOX", {uid}, {"\\Seen"}, true}, 5}; }

class Outbox : public OpenCache {
protected:
    std::int64_t enqueue(std::uint32_t uid) {
        auto id = outbox_enqueue(cache, flags_op(uid));
        EXPECT_TRUE(id) << id.error();
        return *id;
    }
};

TEST_F(Outbox, EmptyTable) {
    EXPECT_TRUE(outbox_list(cache)->empty());
    EXPECT_EQ(*outbox_counts(cache), (OutboxCounts{0, 0}));
}

TEST_F(Outbox, EnqueueListsInOrderSealedUnderTheRowId) {
    const auto a = enqueue(1), b = enqueue(2);
    EXPECT_LT(a, b);
    auto rows = outbox_list(cache);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].queued_op, flags_op(1));
    EXPECT_EQ((*rows)[0].state, "pending");
    EXPECT_EQ((*rows)[0].attempts, 0u);
    EXPECT_FALSE((*rows)[0].error);
    EXPECT_GT((*rows)[0].created_at, 1700000000);
    // Zero means two things: no payload shows the folder name in clear, and no row still has the
    // empty payload it may hold before sealing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE instr(payload, 'INBOX') > 0 OR length(payload) = 0"), 0);
    // A payload copied into another row does not open there, and the listing fails whole.
    run("UPDATE outbox SET payload = (SELECT payload FROM outbox WHERE id = " + std::to_string(a) + ") WHERE id = " +
        std::to_string(b));
    EXPECT_EQ(error_of(outbox_list(cache)), "cache blob undecryptable");
}

TEST_F(Outbox, StatesCountsAndErrors) {
    const auto a = enqueue(1), b = enqueue(2), c = enqueue(3);
    ASSERT_TRUE(outbox_set_state(cache, a, "sending", std::nullopt, 1));
    ASSERT_TRUE(outbox_set_state(cache, b, "failed", std::string("UID MOVE failed: nope"), 1));
    // a is sending and c is pending, which makes 2; b alone is failed.
    EXPECT_EQ(*outbox_counts(cache), (OutboxCounts{2, 1})) << "sending counts as pending";
    auto rows = *outbox_list(cache);
    EXPECT_EQ(rows[1].error, "UID MOVE failed: nope");
    EXPECT_EQ(rows[0].attempts, 1u);
    // The last argument is added to the attempts, so 0 leaves b at 1; the check after the retry
    // below relies on that.
    ASSERT_TRUE(outbox_set_state(cache, b, "failed", std::nullopt, 0));
    EXPECT_FALSE((*outbox_list(cache))[1].error) << "no error text clears the stored one";
    ASSERT_TRUE(outbox_set_state(cache, 999, "failed", std::nullopt, 1)) << "a missing row is no error";

    EXPECT_EQ(*outbox_retry_failed(cache, c), 0) << "a pending row is not retried";
    EXPECT_EQ(*outbox_discard_failed(cache, a), 0) << "a sending row is never discarded";
    // Without an id the call takes every failed row, here b alone, which makes all three count as
    // pending again.
    EXPECT_EQ(*outbox_retry_failed(cache, std::nullopt), 1);
    EXPECT_EQ(*outbox_counts(cache), (OutboxCounts{3, 0}));
    EXPECT_EQ((*outbox_list(cache))[1].attempts, 1u) << "retry keeps the attempts";
    ASSERT_TRUE(outbox_set_state(cache, c, "failed", std::string("x"), 1));
    EXPECT_EQ(*outbox_discard_failed(cache, std::nullopt), 1);
    EXPECT_EQ(outbox_list(cache)->size(), 2u);
    ASSERT_TRUE(outbox_delete(cache, a));
    // With a and c gone only b is left, so an id taken as highest plus one would be c again; c + 1
    // shows that ids are not reused.
    EXPECT_EQ(enqueue(4), c + 1) << "ids never come back";
}

TEST_F(Outbox, ErrorBytesThatAreNotUtf8ListWithReplacement) {
    const auto a = enqueue(1);
    ASSERT_TRUE(outbox_set_state(cache, a, "failed", std::string("bad \xFF end"), 1));
    // The byte FF cannot occur in UTF-8 and comes back as EF BF BD, the encoding of U+FFFD; the
    // text around it survives.
    EXPECT_EQ((*outbox_list(cache))[0].error, "bad \xEF\xBF\xBD end");
}

TEST_F(Outbox, SendIsClaimedByExactlyOneReplay) {
    const auto a = enqueue(1);
    auto second = open();  // another command's connection to the same file
    EXPECT_TRUE(*outbox_claim_send(cache, a, "pending"));
    // A claim names the state the caller last saw. The first one turned pending into sending, so
    // this one matches nothing and adds no attempt.
    EXPECT_FALSE(*outbox_claim_send(second, a, "pending")) << "the row changed under the second replay";
    auto rows = *outbox_list(cache);
    EXPECT_EQ(rows[0].state, "sending");
    EXPECT_EQ(rows[0].attempts, 1u);
    EXPECT_TRUE(*outbox_claim_send(second, a, "sending")) << "an interrupted send is claimed again from sending";
    EXPECT_EQ((*outbox_list(cache))[0].attempts, 2u);
}

// Whether a send's text has gone out belongs to one transmission: marked
// only on a row being sent, cleared when the send is claimed for another;
// a send queued after its "." went out unanswered comes in marked.
TEST_F(Outbox, TextSentMarkBelongsToOneTransmission) {
    const auto a = enqueue(1);
    // Marking a pending row is an error rather than a silent no-op.
    EXPECT_EQ(error_of(outbox_mark_text_sent(cache, a)), "outbox row " + std::to_string(a) + " is not being sent");
    EXPECT_FALSE((*outbox_list(cache))[0].text_sent);
    ASSERT_TRUE(*outbox_claim_send(cache, a, "pending"));
    ASSERT_TRUE(outbox_mark_text_sent(cache, a));
    EXPECT_TRUE((*outbox_list(cache))[0].text_sent);
    ASSERT_TRUE(*outbox_claim_send(cache, a, "sending"));
    EXPECT_FALSE((*outbox_list(cache))[0].text_sent) << "a new transmission starts with nothing sent";

    // The third argument makes the row start as sending, marked and with one attempt, instead of
    // pending with none.
    const auto b = outbox_enqueue(cache, flags_op(2), std::string("smtp delivery unconfirmed: smtp read: gone"));
    ASSERT_TRUE(b) << b.error();
    const auto row = (*outbox_list(cache))[1];
    EXPECT_EQ(row.id, *b);
    EXPECT_EQ(row.state, "sending");
    EXPECT_TRUE(row.text_sent);
    EXPECT_EQ(row.attempts, 1u);
    EXPECT_EQ(row.error, "smtp delivery unconfirmed: smtp read: gone");
    EXPECT_EQ(row.queued_op, flags_op(2));
}

TEST_F(Outbox, FailedEnqueueLeavesNoPlaceholder) {
    // The payload is sealed under the row id, so the row is inserted first and its payload updated
    // after; the trigger lets the insert pass and refuses that second step.
    run("CREATE TRIGGER no_payload BEFORE UPDATE OF payload ON outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(error_of(outbox_enqueue(cache, flags_op(1))), "refused");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 0);
    // Nonzero means no transaction is left open on the connection after the failure.
    EXPECT_TRUE(sqlite3_get_autocommit(cache.conn()));
}

TEST(OutboxContexts, IdModulo32Bits) {
    EXPECT_EQ(outbox_payload_context(7), "outbox::7");
    // 2^32 + 7 leaves 7 modulo 2^32. The differing prefix keeps a row's error text from opening as
    // its payload.
    EXPECT_EQ(outbox_error_context((std::int64_t{1} << 32) + 7), "outbox-error::7");
}

}  // namespace
}  // namespace halvrin::mail::outbox
