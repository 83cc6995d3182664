/*
 * Covers what the cache stores about folders: the JSON text of a folder's state, the one list of
 * all folders, and the state row kept per folder. The JSON tests work on plain strings, while the
 * rest go through an open cache and look at the tables with raw SQL. Rows are filed under the
 * cipher's keyed folder id, not the folder name, so SQL that adds or moves rows has to compute
 * that id first.
 */
#include "mail/cache/folders.hpp"

#include "cache_fixture.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail::cache {
namespace {

using testing::OpenCache;

template <class T>
std::string error_of(const Result<T>& r) {
    if (r) return "ok";
    // Drops the position that JSON errors carry at their end. If there is none, find returns npos
    // and substr keeps the whole text.
    return r.error().substr(0, r.error().find(" at line "));
}

// highestmodseq and complete stay at their defaults, which the written form shows as null and
// false.
FolderState sample() {
    FolderState s;
    s.uidvalidity = 3;
    s.uidnext = 120;
    s.lower_uid = 21;
    s.server_total = 98;
    s.unseen = 2;
    s.synced_at = 600;
    return s;
}

TEST(FolderStateJson, WrittenFormAndReadingRules) {
    std::string out;
    serialize_folder_state(sample(), out);
    // The comparison is exact, so field order and spelling are fixed, and an unset value is
    // written as null instead of being left out.
    EXPECT_EQ(out,
              R"({"uidvalidity":3,"uidnext":120,"highestmodseq":null,"lowerUid":21,"complete":false,"serverTotal":98,"unseen":2,"syncedAt":600})");
    EXPECT_EQ(*folder_state_from_text(out), sample());

    auto neg = sample();
    neg.synced_at = -5;
    // The largest 64-bit value cannot pass through a double unchanged, so this fails if the reader
    // goes by way of floating point.
    neg.highestmodseq = 18446744073709551615ull;
    neg.uidvalidity = 4294967295u;
    out.clear();
    serialize_folder_state(neg, out);
    EXPECT_EQ(*folder_state_from_text(out), neg);

    // Holds the fields that the cases share. highestmodseq is absent here and the first case is
    // still accepted, so it may be missing, whereas unseen may not.
    const std::string rest = R"("uidnext":1,"lowerUid":1,"complete":true,"serverTotal":0,"syncedAt":0)";
    // The duplicate arises because the shared part already has lowerUid. 4294967296 is one more
    // than a u32 can hold. An unknown field is skipped, and after the closing brace only
    // whitespace may follow.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"uidvalidity":1,"unseen":0,)" + rest + "}", "ok"},
        {R"({"uidvalidity":1,)" + rest + "}", "missing field `unseen`"},
        {R"({"uidvalidity":1,"unseen":0,"lowerUid":2,)" + rest + "}", "duplicate field `lowerUid`"},
        {R"({"uidvalidity":4294967296,"unseen":0,)" + rest + "}", "invalid value: integer `4294967296`, expected u32"},
        {R"({"uidvalidity":1,"unseen":0,"x":[1],)" + rest + "}  \n", "ok"},
        {R"({"uidvalidity":1,"unseen":0,)" + rest + "} x", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(folder_state_from_text(c.text)), c.error) << c.text;
}

class CachedFolders : public OpenCache {};

TEST_F(CachedFolders, FolderListNoneThenEmptyThenReplaced) {
    // The outer star unwraps the Result and leaves an optional: nothing was ever stored, which
    // differs from the stored empty list below.
    EXPECT_FALSE(*cache_get_folder_list(cache));
    ASSERT_TRUE(cache_put_folder_list(cache, {}));
    EXPECT_TRUE((*cache_get_folder_list(cache))->empty());
    Folder f;
    f.name = "Geheim";
    f.delimiter = "/";
    ASSERT_TRUE(cache_put_folder_list(cache, {f, f}));
    ASSERT_TRUE(cache_put_folder_list(cache, {f}));
    EXPECT_EQ(**cache_get_folder_list(cache), std::vector<Folder>{f});
    // instr gives 0 when the text is not found, so the count is 1 only if the row exists and its
    // stored bytes do not show the folder name.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM meta WHERE key = 'folders' AND instr(value, 'Geheim') = 0"), 1);
}

TEST_F(CachedFolders, StatesPerFolderIdBoundToTheirRow) {
    EXPECT_FALSE(*cache_get_folder_state(cache, "A"));
    ASSERT_TRUE(cache_put_folder_state(cache, "A", sample()));
    auto b = sample();
    b.unseen = 9;
    ASSERT_TRUE(cache_put_folder_state(cache, "a", b));
    // Writing A again updates its row, so two rows remain after three writes, and the state of "a"
    // is untouched.
    ASSERT_TRUE(cache_put_folder_state(cache, "A", sample()));
    EXPECT_EQ(**cache_get_folder_state(cache, "A"), sample());
    EXPECT_EQ(**cache_get_folder_state(cache, "a"), b);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), 2);
    // A's state copied into a's row does not open there.
    run("UPDATE folders SET state = (SELECT state FROM folders WHERE folder = '" + cache.cipher.folder_id("A") +
        "') WHERE folder = '" + cache.cipher.folder_id("a") + "'");
    EXPECT_EQ(error_of(cache_get_folder_state(cache, "a")), "cache blob undecryptable");
}

TEST_F(CachedFolders, ClearFolderTouchesOnlyThatFolder) {
    // Clearing a folder that has no rows counts as success.
    ASSERT_TRUE(cache_clear_folder(cache, "Nothing"));
    for (const char* f : {"A", "B"}) {
        ASSERT_TRUE(cache_put_folder_state(cache, f, sample()));
        const auto id = cache.cipher.folder_id(f);
        run("INSERT INTO messages (folder, uid, header) VALUES ('" + id + "', 1, x'00')");
        run("INSERT INTO bodies (folder, uid, body, fetched_at) VALUES ('" + id + "', 1, x'00', 0)");
    }
    ASSERT_TRUE(cache_put_folder_list(cache, {}));
    ASSERT_TRUE(cache_clear_folder(cache, "A"));
    EXPECT_FALSE(*cache_get_folder_state(cache, "A"));
    EXPECT_TRUE(*cache_get_folder_state(cache, "B"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bodies"), 1);
    // The folder list belongs to the account and not to one folder, so it survives the clear.
    EXPECT_TRUE(*cache_get_folder_list(cache));
}

}  // namespace
}  // namespace halvrin::mail::cache
