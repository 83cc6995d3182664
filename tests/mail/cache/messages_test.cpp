/*
 * Writes headers, bodies and flags through the cache functions on the fixture's open database,
 * then checks what comes back against raw SQL over the same rows. Raw SQL also produces states
 * these functions do not make here, such as a row moved to another UID, a damaged header or bodies
 * with a chosen age. Folder names are turned into ids by the cipher before they reach a table, so
 * SQL that picks a folder needs the id. Within a test the order of writes matters, since later
 * checks build on the rows left by earlier ones.
 */
#include "mail/cache/messages.hpp"

#include "cache_fixture.hpp"
#include "mail/cache/folders.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace halvrin::mail::cache {
namespace {

using testing::OpenCache;

// Success becomes "ok", so one comparison with the expected error text also catches a call that
// should have failed and did not, and prints what it gave.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

// Fields not set here keep their defaults, which lets SetFlagNames compare a whole stored header
// with a fresh header(1, false).
MessageHeader header(std::uint32_t uid, bool seen = false) {
    MessageHeader h;
    h.uid = uid;
    h.subject = "s" + std::to_string(uid);
    h.from = "a@example.org";
    h.seen = seen;
    return h;
}

std::vector<std::uint32_t> uids_of(const std::vector<MessageHeader>& hs) {
    std::vector<std::uint32_t> out;
    for (const auto& h : hs) out.push_back(h.uid);
    return out;
}

class CachedMessages : public OpenCache {
protected:
    // Even UIDs are stored as seen and odd ones as unseen; the unseen counts in the tests rest on
    // this. The returned count covers rows that were already there too, as the repeated puts of
    // UID 1 in SetFlagNames show.
    void put(std::string_view folder, std::initializer_list<std::uint32_t> uids) {
        std::vector<MessageHeader> hs;
        for (auto u : uids) hs.push_back(header(u, u % 2 == 0));
        ASSERT_EQ(*cache_put_headers(cache, folder, hs), hs.size());
    }
    // The outer result tells whether the read worked, the inner one whether the row exists; both
    // must hold. This overload takes the folder id, not the name.
    MessageHeader get(std::string_view folder, std::uint32_t uid) {
        auto h = cache_get_header(cache.conn(), cache.cipher, cache.cipher.folder_id(folder), uid);
        EXPECT_TRUE(h && *h);
        return **h;
    }
};

TEST_F(CachedMessages, PutListPageCount) {
    put("INBOX", {5, 1, 3, 2, 4});
    put("Other", {9});
    EXPECT_EQ(*cache_list_uids(cache, "INBOX"), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    // Pages count from 0 and run from the highest UID down: five rows at size 2 give {5, 4}, {3,
    // 2}, {1}, and page 3 is empty.
    EXPECT_EQ(uids_of(*cache_page_headers(cache, "INBOX", 0, 2)), (std::vector<std::uint32_t>{5, 4}));
    EXPECT_EQ(uids_of(*cache_page_headers(cache, "INBOX", 2, 2)), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(cache_page_headers(cache, "INBOX", 3, 2)->empty());
    // The offset is 4294967295 x 500 = 2147483647500; cut to a signed 32-bit number it would
    // become -500 and no longer lie past the last row.
    EXPECT_TRUE(cache_page_headers(cache, "INBOX", 4294967295u, 500)->empty()) << "page x size in 64 bits";
    EXPECT_EQ(*cache_count_messages(cache, "INBOX"), 5u);
    EXPECT_EQ(*cache_count_unseen(cache, "INBOX"), 3u);
    EXPECT_EQ(*cache_count_messages(cache, "inbox"), 0u) << "names are case-sensitive";
    EXPECT_EQ(get("INBOX", 3).subject, "s3");
    // Nothing of substance in plain: folder column holds the id, header is
    // sealed. (A member name, long enough that random ciphertext never holds
    // it: two letters did, now and then.)
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX' OR instr(header, '\"subject\"') > 0"), 0);
}

// The kept counts against a walk over the rows, after every kind of write
// the cache makes and a few it does not (raw SQL, INSERT OR REPLACE).
TEST_F(CachedMessages, CountsFollowEveryWrite) {
    // Counts the rows themselves, independent of the kept counts; extra is appended to the WHERE
    // clause as it stands.
    auto walked = [&](const std::string& folder, const char* extra) {
        return scalar("SELECT COUNT(*) FROM messages WHERE folder = '" + cache.cipher.folder_id(folder) + "'" + extra);
    };
    auto expect_counts = [&](const std::string& step) {
        // No step writes to "Empty", so a folder without any kept count has to read as 0.
        for (const std::string folder : {"INBOX", "Other", "Empty"}) {
            EXPECT_EQ(*cache_count_messages(cache, folder), walked(folder, "")) << step << " " << folder;
            EXPECT_EQ(*cache_count_unseen(cache, folder), walked(folder, " AND seen = 0")) << step << " " << folder;
        }
    };
    const std::string inbox = cache.cipher.folder_id("INBOX");
    // The steps run in this order on one database, each on the rows the last one left. After the
    // first, INBOX holds 5 with 3 unseen; the second turns UID 1 seen and UID 2 unseen and adds
    // UID 6 as seen, which makes 6 with 3 unseen. UIDs 97, 98 and 99 are not cached and must not
    // shift a count.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"put", [&] { put("INBOX", {1, 2, 3, 4, 5}); put("Other", {1, 2}); }},
        {"put again, seen changes", [&] {
             ASSERT_TRUE(cache_put_headers(cache, "INBOX", {header(1, true), header(2, false), header(6, true)}));
         }},
        {"server flags", [&] {
             FlagUpdate seen{3, {}, {}};
             seen.flags.seen = true;
             FlagUpdate unseen{4, {}, {}};
             ASSERT_TRUE(cache_apply_server_flags(cache, "INBOX", {seen, unseen, FlagUpdate{99, {}, {}}}));
         }},
        {"set flag", [&] { ASSERT_TRUE(cache_set_flag(cache, "INBOX", {1, 5, 98}, {"\\Seen"}, false)); }},
        {"body", [&] {
             MessageBody b;
             b.uid = 2;
             b.flags.seen = true;
             ASSERT_TRUE(cache_put_body(cache, "INBOX", b));
         }},
        {"delete", [&] { ASSERT_TRUE(cache_delete_uids(cache, "INBOX", {2, 3, 97})); }},
        {"replace", [&] {
             // UID 1 already exists, so the total must stay the same. SQLite runs delete triggers
             // for a replaced row only when recursive triggers are on, so counts kept by plain
             // insert and delete triggers would take this row twice.
             run("INSERT OR REPLACE INTO messages (folder, uid, seen, header) VALUES ('" + inbox + "', 1, 1, x'00')");
         }},
        {"move", [&] { run("UPDATE messages SET folder = 'x' WHERE folder = '" + inbox + "' AND uid = 4"); }},
        {"clear", [&] { ASSERT_TRUE(cache_clear_folder(cache, "Other")); }},
        {"wipe", [&] { ASSERT_TRUE(cache_wipe_all(cache.conn())); }},
    };
    for (const auto& [step, apply] : steps) {
        apply();
        expect_counts(step);
    }
}

TEST_F(CachedMessages, EmptyListsAndUncachedUids) {
    EXPECT_EQ(*cache_put_headers(cache, "F", {}), 0u);
    EXPECT_EQ(*cache_delete_uids(cache, "F", {}), 0u);
    // UIDs that are not cached are skipped without an error and left out of the count; the server
    // flags call below names them in missing instead.
    EXPECT_EQ(*cache_set_flag(cache, "F", {1, 2}, {"\\Seen"}, true), 0u);
    auto r = cache_apply_server_flags(cache, "F", {FlagUpdate{7, {}, {}}});
    EXPECT_EQ(r->updated, 0u);
    EXPECT_EQ(r->missing, (std::vector<std::uint32_t>{7}));
}

TEST_F(CachedMessages, ServerFlagsRewriteOnlyChangedHeaders) {
    put("F", {1, 2});
    // These flags and keywords equal what is stored for UID 2, so its header is not rewritten and
    // updated comes to 1, not 2.
    FlagUpdate same{2, {}, {}};
    same.flags.seen = true;  // header 2 was stored seen
    FlagUpdate changed{1, {}, {"$Work"}};
    changed.flags.flagged = true;
    auto r = cache_apply_server_flags(cache, "F", {same, changed});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->updated, 1u);
    EXPECT_TRUE(get("F", 1).flagged);
    EXPECT_EQ(get("F", 1).keywords, (std::vector<std::string>{"$Work"}));
}

TEST_F(CachedMessages, SetFlagNames) {
    struct Case {
        std::vector<std::string> flags;
        bool add;
        // A pointer to member lets each case name the header field its flag must change.
        bool MessageHeader::*field;
    } cases[] = {
        {{"\\Seen"}, true, &MessageHeader::seen},       {{"\\\\Seen"}, true, &MessageHeader::seen},
        {{"Seen"}, true, &MessageHeader::seen},         {{"SEEN"}, true, &MessageHeader::seen},
        {{"$Forwarded"}, true, &MessageHeader::forwarded}, {{"\\Forwarded"}, true, &MessageHeader::forwarded},
        {{"\\Flagged"}, true, &MessageHeader::flagged}, {{"answered"}, true, &MessageHeader::answered},
        {{"\\Draft"}, true, &MessageHeader::draft},
    };
    for (const auto& c : cases) {
        // Putting the header again clears what the last case left, so each case starts without
        // flags.
        put("F", {1});
        EXPECT_EQ(*cache_set_flag(cache, "F", {1}, c.flags, c.add), 1u) << c.flags[0];
        EXPECT_TRUE(get("F", 1).*c.field) << c.flags[0];
        EXPECT_EQ(*cache_set_flag(cache, "F", {1}, c.flags, false), 1u);
        EXPECT_FALSE(get("F", 1).*c.field) << c.flags[0];
    }
    put("F", {1});
    // The header comes out unchanged by this flag, yet the row still counts as changed.
    EXPECT_EQ(*cache_set_flag(cache, "F", {1}, {"\\Deleted"}, true), 1u) << "rewritten and counted";
    EXPECT_EQ(get("F", 1), header(1, false));
    // The repeated keyword is added once, and the order of first mention is kept. Removal below
    // ignores case: "important" takes "Important" away.
    ASSERT_TRUE(cache_set_flag(cache, "F", {1}, {"Work", "Work", "Important"}, true));
    EXPECT_EQ(get("F", 1).keywords, (std::vector<std::string>{"Work", "Important"}));
    ASSERT_TRUE(cache_set_flag(cache, "F", {1}, {"important"}, false));
    EXPECT_EQ(get("F", 1).keywords, (std::vector<std::string>{"Work"}));
}

TEST_F(CachedMessages, DeleteCountsHeadersAndTakesBodies) {
    put("F", {1, 2});
    MessageBody b;
    b.uid = 3;  // a body without a header
    ASSERT_TRUE(cache_put_body(cache, "F", b));
    b.uid = 2;
    ASSERT_TRUE(cache_put_body(cache, "F", b));
    // UID 3 has only a body, so the result is 1 for the header of UID 2, while both bodies go.
    EXPECT_EQ(*cache_delete_uids(cache, "F", {2, 3}), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bodies"), 0);
    EXPECT_EQ(*cache_list_uids(cache, "F"), (std::vector<std::uint32_t>{1}));
}

TEST_F(CachedMessages, BodyRefreshesHeader) {
    put("F", {4});
    MessageBody b;
    b.uid = 4;
    // Runs of white space shrink to one blank and the ends are trimmed, which gives "Hello world".
    b.text = "  Hello\n\tworld  ";
    b.flags.seen = true;
    b.flags.answered = true;
    Attachment inl;
    inl.inline_ = true;
    b.attachments = {inl};
    ASSERT_TRUE(cache_put_body(cache, "F", b));
    auto h = get("F", 4);
    EXPECT_EQ(h.snippet, "Hello world");
    EXPECT_FALSE(h.has_attachments) << "inline parts are no attachments";
    EXPECT_TRUE(h.seen);
    EXPECT_TRUE(h.answered);
    EXPECT_EQ(h.subject, "s4");
    EXPECT_EQ(*cache_count_unseen(cache, "F"), 0u) << "the plain seen copy follows";
    EXPECT_EQ(**cache_get_body(cache, "F", 4), b);
    // A body that is not cached is an empty value, not an error.
    EXPECT_FALSE(*cache_get_body(cache, "F", 5));
}

TEST_F(CachedMessages, Snippets) {
    EXPECT_EQ(body_snippet(std::string(200, 'a')), std::string(160, 'a'));
    EXPECT_EQ(body_snippet(" \xE2\x80\x83 "), "") << "U+2003 is white space";
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    EXPECT_EQ(body_snippet("a\xE2\x80\x83" "b"), "a b");
    std::string accents;
    for (int i = 0; i < 170; ++i) accents += "\xC3\xA9";
    // Each of these characters takes two bytes, so the cut after 160 of the 170 leaves 320 bytes.
    EXPECT_EQ(body_snippet(accents).size(), 320u) << "160 characters, not bytes";
}

TEST_F(CachedMessages, BodiesCappedAtThousandOldestGoFirst) {
    MessageBody b;
    // Odd UIDs go to "A" and even ones to "B", 500 each, so the limit of 1000 is shown to hold
    // across folders, not per folder.
    for (std::uint32_t uid = 1; uid <= 1000; ++uid) {
        b.uid = uid;
        ASSERT_TRUE(cache_put_body(cache, uid % 2 ? "A" : "B", b));
    }
    // Ageing the stored bodies makes the next one the newest however fast the loop ran; UID 77 is
    // then made the oldest of them, so it is the one to go.
    run("UPDATE bodies SET fetched_at = fetched_at - 100");
    run("UPDATE bodies SET fetched_at = 5 WHERE uid = 77");
    b.uid = 5000;
    ASSERT_TRUE(cache_put_body(cache, "C", b));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bodies"), 1000);
    EXPECT_FALSE(*cache_get_body(cache, "A", 77));
    EXPECT_TRUE(*cache_get_body(cache, "C", 5000));
}

TEST_F(CachedMessages, RowMovedToAnotherUidDoesNotOpen) {
    put("F", {7});
    // A sealed header is bound to its folder and UID, so the row no longer opens under UID 8,
    // neither for reading nor for a change.
    run("UPDATE messages SET uid = 8 WHERE uid = 7");
    EXPECT_EQ(error_of(cache_page_headers(cache, "F", 0, 10)), "cache blob undecryptable");
    EXPECT_EQ(error_of(cache_set_flag(cache, "F", {8}, {"\\Seen"}, true)), "cache blob undecryptable");
}

TEST_F(CachedMessages, FailedChangeRollsBackItsEarlierRows) {
    put("F", {1, 2});
    // One byte fails the length check before any decryption, hence a different error from the
    // moved row's. UID 1 comes first in the list, so there is an earlier change to take back.
    run("UPDATE messages SET header = x'00' WHERE uid = 2");
    EXPECT_EQ(error_of(cache_set_flag(cache, "F", {1, 2}, {"\\Flagged"}, true)), "cache blob too short");
    EXPECT_FALSE(get("F", 1).flagged) << "the change to UID 1 was rolled back";
    EXPECT_TRUE(sqlite3_get_autocommit(cache.conn())) << "no transaction left open";
}

}  // namespace
}  // namespace halvrin::mail::cache
