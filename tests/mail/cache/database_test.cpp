/*
 * Runs the cache database through its life on disk: file naming, first creation, reopening,
 * rebuilding and upgrading. The fixture holds one path in a temp folder, and a test usually opens
 * it in an inner scope, changes rows or schema with raw SQL, and lets the scope close it before
 * opening again. What the second open kept, dropped or added is then read back with single-value
 * queries. The key origin passed to the open decides whether a wrong key leads to a rebuild or an
 * error.
 */
#include "mail/cache/database.hpp"

#include "core/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace halvrin::mail::cache {
namespace {

CacheCipher cipher_of(char fill) { return *cache_cipher_from_key(std::string(32, fill)); }

std::int64_t scalar(sqlite3* db, const std::string& sql) {
    auto st = sql::Stmt::prepare(db, sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->int_at(0);
}

void run(sqlite3* db, const std::string& sql) { ASSERT_TRUE(sql::exec(db, sql.c_str())) << sql; }

// The mask removes the file type bits that stat returns with the permissions, so the result
// compares directly with values such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(CacheFile, PathFromAccountId) {
    // Characters outside the plain set become underscores, so "a.b" and "a_b" share the prefix a_b
    // and differ only in the hash. An empty id leaves an empty prefix. The literal is split before
    // "e.7" because e is a hex digit and would otherwise be read as part of the \x9F escape.
    struct Case {
        std::string id, name;
    } cases[] = {
        {"abc", "abc-e71fa2190541574b.sqlite"},
        {"a.b c", "a_b_c-068527b5133b29e5.sqlite"},
        {"Gr\xC3\xBC\xC3\x9F" "e.7", "Gr__e_7-4f21ba904aa133ef.sqlite"},
        {"", "-cbf29ce484222325.sqlite"},
        {"a.b", "a_b-e61d99190466522c.sqlite"},
        {"a_b", "a_b-e6c4a31904f4ad51.sqlite"},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_file_path("/base", c.id), "/base/mail-cache/" + c.name) << c.id;

    const std::string long_id(45, 'x');
    const auto p = cache_file_path("/b", long_id);
    // "/b/mail-cache/" is 14 characters long, and the readable prefix is cut at 40. Ids of 44 and
    // 45 x therefore look alike up to the hash.
    EXPECT_EQ(p.substr(0, 14 + 40), "/b/mail-cache/" + std::string(40, 'x'));
    EXPECT_NE(p, cache_file_path("/b", std::string(44, 'x'))) << "the hash covers all 45 characters";
    std::string prefix;
    sanitize_cache_prefix("../x/\xE2\x82\xAC", prefix);
    EXPECT_EQ(prefix, "___x__") << "one _ per character, path separators included";
}

class CacheDatabase : public ::testing::Test {
protected:
    test::TempDir dir{"cache-db"};
    std::string path = (dir.path() / "data" / "mail-cache" / "acct.sqlite").string();

    MailCache open(char key, KeyOrigin origin = KeyOrigin::stored) {
        auto c = open_cache_database(path, cipher_of(key), origin);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return std::move(*c);
    }
    // A cache that does open is closed again on return, so the caller learns only the outcome.
    std::string open_error(char key, KeyOrigin origin) {
        auto c = open_cache_database(path, cipher_of(key), origin);
        return c ? std::string("ok") : c.error();
    }
    // The single zero bytes are not sealed values. They are enough because these tests count rows
    // and do not open the blobs. The outbox is filled separately by queue_one, since queued
    // changes are counted on their own when a file is rebuilt.
    void seed(MailCache& c) {
        run(c.conn(), "INSERT INTO messages (folder, uid, header) VALUES ('f', 1, x'00')");
        run(c.conn(), "INSERT INTO bodies (folder, uid, body, fetched_at) VALUES ('f', 1, x'00', 1)");
        run(c.conn(), "INSERT INTO folders (folder, state) VALUES ('f', x'00')");
    }
    void queue_one(MailCache& c) {
        run(c.conn(), "INSERT INTO outbox (state, created_at, payload) VALUES ('pending', 1, x'00')");
    }
};

TEST_F(CacheDatabase, FirstOpenCreatesPrivateFolderAndFileMarkedUnderTheKey) {
    {
        auto c = open('k');
        // The two rows are the format mark and the check value.
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM meta"), 2);
        EXPECT_EQ(scalar(c.conn(), "SELECT length(value) FROM meta WHERE key = 'format'"), 1);
        EXPECT_EQ(scalar(c.conn(), "SELECT value = x'32' FROM meta WHERE key = 'format'"), 1);
        EXPECT_EQ(scalar(c.conn(), "SELECT typeof(value) = 'blob' FROM meta WHERE key = 'check'"), 1);
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM messages"), 0);
        // The schema text as SQLite keeps it.
        auto st = sql::Stmt::prepare(c.conn(), "SELECT sql FROM sqlite_master WHERE name = 'meta'");
        ASSERT_TRUE(st && *st->step());
        // SQLite keeps the statement's inner whitespace, so line breaks and indentation are part
        // of this comparison; re-indenting the schema text would fail the test.
        EXPECT_EQ(st->text_at(0),
                  "CREATE TABLE meta (\n"
                  "               key TEXT PRIMARY KEY,\n"
                  "               value BLOB NOT NULL\n"
                  "             )");
        seed(c);
        // Checked while the cache is still open, because SQLite normally deletes the -wal file
        // when the last connection closes.
        EXPECT_EQ(mode_of(path + "-wal"), 0600u);
    }
    EXPECT_EQ(mode_of(dir.path() / "data" / "mail-cache"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(CacheDatabase, ReopenUnderTheSameKeyKeepsEverything) {
    {
        auto c = open('k');
        seed(c);
        queue_one(c);
    }
    auto c = open('k');
    EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM outbox"), 1);
}

// A key from the credential store (or minted just now) that does not open
// the file: nothing in it can be read, queued changes included, so the file
// is rebuilt under that key and the number of queued changes dropped is
// logged.
TEST_F(CacheDatabase, KeyThatDoesNotOpenTheFileRebuildsItQueuedChangesIncluded) {
    // The key moves from k to l to m. Each round starts with the key that the round before rebuilt
    // the file under, so its first open succeeds and only the second one meets a mismatch.
    char key = 'k';
    for (KeyOrigin origin : {KeyOrigin::stored, KeyOrigin::minted}) {
        {
            auto c = open(key);
            seed(c);
            queue_one(c);
            queue_one(c);
        }
        ++key;
        // Warnings must be enabled for the rebuild message to reach the capture; the filter is
        // reset right after the open so later tests are unaffected.
        log::configure("halvrin_desktop_lib::mail::cache=warn", "never");
        log::Capture capture;
        auto c = open(key, origin);
        log::configure("", "never");
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM messages"), 0);
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM bodies"), 0);
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM folders"), 0);
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM outbox"), 0);
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM meta"), 2);
        // Equal first and last positions mean the phrase occurs at most once. They would also be
        // equal if it were absent, which the next check rules out.
        EXPECT_EQ(capture.text().find("queued changes dropped"), capture.text().rfind("queued changes dropped"));
        EXPECT_NE(capture.text().find("cache rebuilt: 2 queued changes dropped"),
                  std::string::npos)
            << capture.text();
        // Ids keep rising across the wipe: a new row never reuses an old row's context.
        const auto before = scalar(c.conn(), "SELECT seq FROM sqlite_sequence WHERE name = 'outbox'");
        queue_one(c);
        // In the first round the dropped rows had ids 1 and 2, so the new row gets 3. A sequence
        // reset by the wipe would hand out 1 again.
        EXPECT_EQ(scalar(c.conn(), "SELECT MAX(id) FROM outbox"), before + 1);
        EXPECT_GE(before, 2);
        // Empties the queue so that the next round again drops exactly 2 changes; the leftover row
        // would make the logged number 3.
        run(c.conn(), "DELETE FROM outbox");
    }
}

// Reopening with the right key afterwards shows that the refused open left the seeded row in
// place.
TEST_F(CacheDatabase, PageKeyThatDoesNotOpenTheFileIsAnErrorNeverAWipe) {
    {
        auto c = open('k');
        seed(c);
    }
    EXPECT_EQ(open_error('j', KeyOrigin::page), "cache key mismatch");
    auto c = open('k');
    EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(CacheDatabase, UnknownFormatOrMissingCheckIsRebuilt) {
    // The damaged format value begins with the same byte as the valid one, so a comparison of the
    // first byte alone would accept it. The second case keeps the format and removes only the
    // check row.
    for (const char* damage : {"UPDATE meta SET value = x'3230' WHERE key = 'format'",
                               "DELETE FROM meta WHERE key = 'check'"}) {
        {
            auto c = open('k');
            seed(c);
            run(c.conn(), damage);
        }
        auto c = open('k');
        EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM messages"), 0) << damage;
        EXPECT_EQ(scalar(c.conn(), "SELECT value = x'32' FROM meta WHERE key = 'format'"), 1) << damage;
    }
}

// A file written before the kept counts: the first open counts what it
// holds, once, and keeps it from then on.
TEST_F(CacheDatabase, FileWithoutCountsGetsThemAtItsFirstOpen) {
    {
        auto c = open('k');
        // Takes the schema back to its older shape. The triggers have to go along with the table,
        // or the inserts below would fire them against a table that no longer exists.
        run(c.conn(),
            "DROP TRIGGER folder_counts_insert; DROP TRIGGER folder_counts_delete; DROP TRIGGER folder_counts_update;"
            "DROP TABLE folder_counts; ALTER TABLE outbox DROP COLUMN text_sent; PRAGMA user_version = 0;");
        run(c.conn(),
            "INSERT INTO messages (folder, uid, seen, header) VALUES ('f', 1, 0, x'00'), ('f', 2, 1, x'00'), "
            "('f', 3, 0, x'00'), ('g', 1, 1, x'00')");
    }
    auto c = open('k');
    EXPECT_EQ(scalar(c.conn(), "PRAGMA user_version"), 2);
    // Packs both counts into one number: folder f has 3 messages, of which uids 1 and 3 are
    // unseen, giving 302. Folder g has one seen message, giving 100.
    EXPECT_EQ(scalar(c.conn(), "SELECT messages * 100 + unseen FROM folder_counts WHERE folder = 'f'"), 302);
    EXPECT_EQ(scalar(c.conn(), "SELECT messages * 100 + unseen FROM folder_counts WHERE folder = 'g'"), 100);
    run(c.conn(), "DELETE FROM messages WHERE folder = 'f' AND uid = 1");
    // Deleting the unseen uid 1 leaves 2 messages with 1 unseen, so 201. This shows that the
    // triggers were put back as well as the table.
    EXPECT_EQ(scalar(c.conn(), "SELECT messages * 100 + unseen FROM folder_counts WHERE folder = 'f'"), 201);
    EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM meta"), 2) << "nothing else was rebuilt";
}

// A file from before the outbox recorded whether a send's text went out:
// the column is added at its first open, and a send an older run left
// "sending" counts as possibly delivered (that run recorded nothing).
TEST_F(CacheDatabase, FileWithoutTheTextSentMarkGetsItAtItsFirstOpen) {
    {
        auto c = open('k');
        // Version 1 already has the folder counts, so this file lacks only the column, unlike the
        // version 0 file above.
        run(c.conn(), "ALTER TABLE outbox DROP COLUMN text_sent; PRAGMA user_version = 1;");
        run(c.conn(),
            "INSERT INTO outbox (state, created_at, payload) VALUES ('pending', 1, x'00'), ('sending', 1, x'00'), "
            "('failed', 1, x'00')");
    }
    auto c = open('k');
    EXPECT_EQ(scalar(c.conn(), "PRAGMA user_version"), 2);
    auto st = sql::Stmt::prepare(c.conn(), "SELECT state, text_sent FROM outbox ORDER BY id");
    ASSERT_TRUE(st);
    std::string rows;
    while (*st->step()) rows += st->text_at(0) + "=" + std::to_string(st->int_at(1)) + " ";
    // Only the row in state "sending" is marked; pending and failed rows start at 0. Ordering by
    // id keeps the rows in insertion order.
    EXPECT_EQ(rows, "pending=0 sending=1 failed=0 ");
    EXPECT_EQ(scalar(c.conn(), "SELECT COUNT(*) FROM meta"), 2) << "nothing else was rebuilt";
}

TEST_F(CacheDatabase, FolderInTheWayFailsWithCacheDir) {
    std::filesystem::create_directories(dir.path() / "data");
    { std::FILE* f = std::fopen((dir.path() / "data" / "mail-cache").c_str(), "w"); std::fclose(f); }
    // The regular file now sits where the mail-cache folder belongs, so the open fails at the
    // folder step, before any database is touched.
    EXPECT_TRUE(open_error('k', KeyOrigin::stored).starts_with("cache dir: "));
}

TEST_F(CacheDatabase, SymlinkAtTheFilePathIsRefused) {
    std::filesystem::create_directories(dir.path() / "data" / "mail-cache");
    // The link target does not exist. An open that followed the link would create it, which is why
    // the target's absence is checked as well as the error.
    std::filesystem::create_symlink(dir.path() / "elsewhere", path);
    EXPECT_TRUE(open_error('k', KeyOrigin::stored).starts_with("cache open: "));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(CacheClock, UnixSecondsNow) {
    const auto now = unix_now_secs();
    // A clock that counts from system start would give a far smaller number and fail here.
    EXPECT_GT(now, 1700000000u);
}

}  // namespace
}  // namespace halvrin::mail::cache
