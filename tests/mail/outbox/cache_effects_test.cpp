/*
 * Checks what a queued operation does to the local mail cache before and after the server has had
 * its say. Each test fills an open test cache with bare headers or folder states, applies an
 * operation, and reads the cache back. Mirroring changes headers and uid lists at once,
 * queued_uidvalidity picks the value stored with an operation, and marking a row as failed drops
 * the sync position of the folders its operation had changed.
 */
#include "mail/outbox/cache_effects.hpp"

#include "../cache/cache_fixture.hpp"
#include "mail/cache/folders.hpp"
#include "mail/cache/messages.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail::outbox {
namespace {

using cache::testing::OpenCache;

class CacheEffects : public OpenCache {
protected:
    // The headers carry nothing but a uid, so a flag seen later was set by the operation under
    // test.
    void put(const std::string& folder, std::vector<std::uint32_t> uids) {
        std::vector<MessageHeader> hs;
        for (auto u : uids) {
            MessageHeader h;
            h.uid = u;
            hs.push_back(h);
        }
        ASSERT_TRUE(cache::cache_put_headers(cache, folder, hs));
    }
    // Two layers are unwrapped: the outer one is a failed read, the inner one a uid that isn't
    // cached. A test that expects a header to be gone should use uids() instead.
    MessageHeader header(const std::string& folder, std::uint32_t uid) {
        auto h = cache::cache_get_header(cache.conn(), cache.cipher, cache.cipher.folder_id(folder), uid);
        EXPECT_TRUE(h && *h);
        return **h;
    }
    std::vector<std::uint32_t> uids(const std::string& folder) { return *cache::cache_list_uids(cache, folder); }
    void state(const std::string& folder, std::uint32_t uidvalidity) {
        cache::FolderState s;
        s.uidvalidity = uidvalidity;
        // A fixed value, so that a test can tell a cleared position from an untouched one.
        s.highestmodseq = 77;
        ASSERT_TRUE(cache::cache_put_folder_state(cache, folder, s));
    }
};

SendOp send_op(std::optional<ReplyRef> ref, std::optional<std::uint32_t> draft, std::optional<std::string> draft_folder) {
    SendOp s;
    s.message.to = {"a@x"};
    s.reply_to_ref = std::move(ref);
    s.draft_uid = draft;
    s.draft_folder = std::move(draft_folder);
    return s;
}

TEST_F(CacheEffects, MirrorByKind) {
    put("A", {1, 2, 3});
    put("B", {9});
    put("Drafts", {5});
    ASSERT_TRUE(outbox_mirror_to_cache(cache, FlagsOp{"A", {1}, {"\\Flagged"}, true}));
    EXPECT_TRUE(header("A", 1).flagged);
    ASSERT_TRUE(outbox_mirror_to_cache(cache, MoveOp{"A", "B", {2}}));
    EXPECT_EQ(uids("A"), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(uids("B"), (std::vector<std::uint32_t>{9})) << "the target is not touched";
    ASSERT_TRUE(outbox_mirror_to_cache(cache, CopyOp{"A", "B", {1}}));
    EXPECT_EQ(uids("B"), (std::vector<std::uint32_t>{9}));
    ASSERT_TRUE(outbox_mirror_to_cache(cache, DeleteOp{"A", {3}, false}));
    EXPECT_EQ(uids("A"), (std::vector<std::uint32_t>{1})) << "removed whatever permanent says";

    // Uid 5 is given without a folder, and it is the one in Drafts that disappears. The reply
    // reference is handled in the same call and marks the original message.
    ASSERT_TRUE(outbox_mirror_to_cache(cache, send_op(ReplyRef{"A", 1, "forward"}, 5, std::nullopt)));
    EXPECT_TRUE(header("A", 1).forwarded);
    EXPECT_TRUE(uids("Drafts").empty()) << "the draft leaves Drafts when no folder is named";
    ASSERT_TRUE(outbox_mirror_to_cache(cache, send_op(ReplyRef{"B", 9, "Forward"}, std::nullopt, std::nullopt)));
    EXPECT_TRUE(header("B", 9).answered) << "only the exact mode forward forwards";
    EXPECT_FALSE(header("B", 9).forwarded);
}

TEST_F(CacheEffects, QueuedUidvalidity) {
    state("A", 7);
    state("Z", 0);
    EXPECT_EQ(*queued_uidvalidity(cache, MoveOp{"A", "B", {}}), 7u);
    EXPECT_EQ(*queued_uidvalidity(cache, MoveOp{"B", "A", {}}), std::nullopt) << "the source folder counts";
    EXPECT_EQ(*queued_uidvalidity(cache, FlagsOp{"Z", {}, {}, true}), std::nullopt) << "0 is none";
    // A send has no folder of its own for this purpose: the reply points into A, whose uidvalidity
    // is 7, and the result is still none.
    EXPECT_EQ(*queued_uidvalidity(cache, send_op(ReplyRef{"A", 1, std::nullopt}, {}, {})), std::nullopt);
}

TEST_F(CacheEffects, MarkFailedClearsModseqOfTouchedFoldersInOrder) {
    state("Ref", 1);
    state("Entwurf", 2);
    state("Other", 3);
    // The send touches two folders, the one of the message replied to and the one of the draft.
    // Other is there as the control.
    QueuedOp q{send_op(ReplyRef{"Ref", 1, std::nullopt}, 4, "Entwurf"), std::nullopt};
    const auto id = outbox_enqueue(cache, q);
    ASSERT_TRUE(id);
    const auto row = (*outbox_list(cache))[0];
    ASSERT_TRUE(outbox_mark_failed(cache, row, "Zustellung unklar"));
    const auto after = (*outbox_list(cache))[0];
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.error, "Zustellung unklar");
    EXPECT_EQ(after.attempts, 1u);
    // The mirrored change may not have happened on the server. With highestmodseq gone there is no
    // point from which to ask for later changes only, so the folder can't be taken as up to date.
    EXPECT_FALSE((*cache::cache_get_folder_state(cache, "Ref"))->highestmodseq);
    EXPECT_FALSE((*cache::cache_get_folder_state(cache, "Entwurf"))->highestmodseq);
    EXPECT_EQ((*cache::cache_get_folder_state(cache, "Other"))->highestmodseq, 77u);
    EXPECT_EQ((*cache::cache_get_folder_state(cache, "Ref"))->uidvalidity, 1u) << "the rest of the state stays";

    ASSERT_TRUE(outbox_enqueue(cache, {CopyOp{"Other", "X", {1}}, 3}));
    // Index 1, because the failed send stays in the list as the first row.
    ASSERT_TRUE(outbox_mark_failed(cache, (*outbox_list(cache))[1], "no"));
    EXPECT_EQ((*cache::cache_get_folder_state(cache, "Other"))->highestmodseq, 77u) << "a copy changed no cached folder";
}

}  // namespace
}  // namespace halvrin::mail::outbox
