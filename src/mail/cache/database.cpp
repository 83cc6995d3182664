#include "mail/cache/database.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>

namespace halvrin::mail::cache {

namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::cache";

// SQLite keeps each CREATE statement's text in its schema table as written.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "             PRAGMA synchronous = NORMAL;\n"
    "             PRAGMA journal_size_limit = 1048576;\n"
    "             CREATE TABLE IF NOT EXISTS meta (\n"
    "               key TEXT PRIMARY KEY,\n"
    "               value BLOB NOT NULL\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS folders (\n"
    "               folder TEXT PRIMARY KEY,\n"
    "               state BLOB NOT NULL\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS messages (\n"
    "               folder TEXT NOT NULL,\n"
    "               uid INTEGER NOT NULL,\n"
    "               seen INTEGER NOT NULL DEFAULT 0,\n"
    "               header BLOB NOT NULL,\n"
    "               PRIMARY KEY (folder, uid)\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS messages_folder_uid ON messages (folder, uid DESC);\n"
    "             CREATE TABLE IF NOT EXISTS bodies (\n"
    "               folder TEXT NOT NULL,\n"
    "               uid INTEGER NOT NULL,\n"
    "               body BLOB NOT NULL,\n"
    "               fetched_at INTEGER NOT NULL,\n"
    "               PRIMARY KEY (folder, uid)\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS outbox (\n"
    "               id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "               state TEXT NOT NULL,\n"
    "               created_at INTEGER NOT NULL,\n"
    "               attempts INTEGER NOT NULL DEFAULT 0,\n"
    "               payload BLOB NOT NULL,\n"
    "               error BLOB\n"
    "             );";

// Per-folder counts of the cached headers and of those unseen, kept by
// triggers inside the very statement (and so the transaction) that inserts,
// deletes or changes a header row: a page's count is one row read, not a
// walk over the folder's part of the index. The triggers live in the file,
// so every writer keeps them, whichever code it runs.
//
// A file from before the counts (user_version 0) gets the table, the
// triggers and its counts in one IMMEDIATE transaction at its first open
// here; older readers ignore the extra table.
constexpr const char* kCounts =
    "CREATE TABLE IF NOT EXISTS folder_counts (\n"
    "  folder TEXT PRIMARY KEY,\n"
    "  messages INTEGER NOT NULL,\n"
    "  unseen INTEGER NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS folder_counts_insert AFTER INSERT ON messages BEGIN\n"
    "  INSERT INTO folder_counts (folder, messages, unseen) VALUES (new.folder, 1, new.seen = 0)\n"
    "    ON CONFLICT (folder) DO UPDATE SET messages = messages + 1, unseen = unseen + excluded.unseen;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS folder_counts_delete AFTER DELETE ON messages BEGIN\n"
    "  UPDATE folder_counts SET messages = messages - 1, unseen = unseen - (old.seen = 0) WHERE folder = old.folder;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS folder_counts_update AFTER UPDATE OF folder, seen ON messages\n"
    "  WHEN old.folder IS NOT new.folder OR (old.seen = 0) IS NOT (new.seen = 0) BEGIN\n"
    "  UPDATE folder_counts SET messages = messages - 1, unseen = unseen - (old.seen = 0) WHERE folder = old.folder;\n"
    "  INSERT INTO folder_counts (folder, messages, unseen) VALUES (new.folder, 1, new.seen = 0)\n"
    "    ON CONFLICT (folder) DO UPDATE SET messages = messages + 1, unseen = unseen + excluded.unseen;\n"
    "END;\n"
    "DELETE FROM folder_counts;\n"
    "INSERT INTO folder_counts (folder, messages, unseen)\n"
    "  SELECT folder, COUNT(*), SUM(seen = 0) FROM messages GROUP BY folder;\n";

// Whether a queued send's text, up to the final ".", has gone to the server:
// set just before the "." is sent, so a send the program did not see
// through is known to be possibly delivered (its Sent copy is looked for,
// and without one the user decides) or surely not (it is sent again).
// A file from before the column may hold a send left "sending" by an older
// run, which recorded nothing: it counts as possibly delivered.
constexpr const char* kTextSent =
    "ALTER TABLE outbox ADD COLUMN text_sent INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE outbox SET text_sent = 1 WHERE state = 'sending';\n";

// The changes to the stored format in order; a file at user_version n has
// the first n of them. Older readers ignore what each adds.
constexpr const char* kMigrations[] = {kCounts, kTextSent};

Result<std::int64_t> user_version(sqlite3* db) {
    auto st = sql::Stmt::prepare(db, "PRAGMA user_version");
    if (!st) return fail(std::move(st).error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    return *row ? st->int_at(0) : 0;
}

constexpr std::int64_t kFormatVersion = std::size(kMigrations);

// Brings an older file up to the current format in one IMMEDIATE
// transaction: every change it lacks, then the new version number.
Status migrate(sqlite3* db) {
    auto version = user_version(db);
    if (!version) return fail(std::move(version).error());
    if (*version >= kFormatVersion) return {};
    auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::immediate);
    if (!tx) return fail(std::move(tx).error());
    // Another opener may have migrated it while this one waited.
    version = user_version(db);
    if (!version) return fail(std::move(version).error());
    for (std::int64_t v = std::max<std::int64_t>(*version, 0); v < kFormatVersion; ++v) {
        if (auto st = sql::exec(db, kMigrations[static_cast<std::size_t>(v)]); !st) return st;
    }
    if (auto st = sql::exec(db, fmt::format("PRAGMA user_version = {}", kFormatVersion).c_str()); !st) return st;
    return tx->commit();
}

constexpr const char* kWipe =
    "DELETE FROM bodies; DELETE FROM messages; DELETE FROM folders; DELETE FROM meta;\n"
    "                 DELETE FROM outbox;";

constexpr std::string_view kFormat = "2";
// The check marker: a fixed two-letter text, the same for every account.
constexpr std::string_view kCheckMarker = "ok";
constexpr std::string_view kCheckContext = "meta::0";

struct Marks {
    std::optional<std::string> format;
    std::optional<std::string> check;
};

Result<Marks> read_marks(sqlite3* db) {
    auto format = sql::query_blob(db, "SELECT value FROM meta WHERE key = 'format'");
    if (!format) return fail(std::move(format).error());
    auto check = sql::query_blob(db, "SELECT value FROM meta WHERE key = 'check'");
    if (!check) return fail(std::move(check).error());
    return Marks{std::move(*format), std::move(*check)};
}

bool format_ok(const Marks& m) { return m.format && *m.format == kFormat; }

bool check_opens(const Marks& m, const CacheCipher& cipher) {
    if (!m.check) return false;
    auto plain = open_cache_blob(cipher, kCheckContext, *m.check);
    return plain && *plain == kCheckMarker;
}

Result<std::int64_t> outbox_rows(sqlite3* db) {
    auto st = sql::Stmt::prepare(db, "SELECT COUNT(*) FROM outbox");
    if (!st) return fail(std::move(st).error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    return *row ? st->int_at(0) : 0;
}

// Decides, inside one IMMEDIATE transaction, whether the file is valid under
// the key, and empties and marks it when it must be and may be rebuilt.
Status check_or_rebuild(sqlite3* db, const CacheCipher& cipher, KeyOrigin origin) {
    auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::immediate);
    if (!tx) return fail(std::move(tx).error());
    auto marks = read_marks(db);
    if (!marks) return fail(std::move(marks).error());
    if (format_ok(*marks) && check_opens(*marks, cipher)) return tx->commit();  // an opener before us marked it

    const bool fresh = !marks->format && !marks->check;
    // A file written under another key: the page's key is a claim about this
    // file, and a claim that does not hold is an error, not a reason to empty it.
    if (origin == KeyOrigin::page && marks->check && !check_opens(*marks, cipher)) return fail("cache key mismatch");
    std::int64_t dropped = 0;
    if (!fresh) {
        // Sealed under a key that is gone, the queued changes cannot be read
        // or sent any more; kept, they would block the account's cache.
        auto queued = outbox_rows(db);
        if (!queued) return fail(std::move(queued).error());
        dropped = *queued;
    }
    if (auto st = cache_wipe_all(db); !st) return st;
    {
        auto ins = sql::Stmt::prepare(db, "INSERT INTO meta (key, value) VALUES ('format', ?1)");
        if (!ins) return fail(std::move(ins).error());
        if (auto st = ins->bind_blob(1, kFormat); !st) return st;
        if (auto r = ins->run(); !r) return fail(std::move(r).error());
    }
    auto sealed = seal_cache_blob(cipher, kCheckContext, kCheckMarker);
    if (!sealed) return fail(std::move(sealed).error());
    if (auto st = cache_write_check(db, *sealed); !st) return st;
    if (auto st = tx->commit(); !st) return st;
    if (!fresh) log::warn(kTarget, "cache rebuilt: {} queued changes dropped", dropped);
    return {};
}

}  // namespace

void sanitize_cache_prefix(std::string_view account_id, std::string& out) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < account_id.size() && chars < 40; ++chars) {
        const auto b = static_cast<unsigned char>(account_id[i]);
        if (b < 0x80) {
            const bool keep = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
            out.push_back(keep ? static_cast<char>(b) : '_');
            ++i;
            continue;
        }
        // One "_" per character, however many bytes it takes; a stray
        // continuation or invalid lead byte counts as a character of its own.
        out.push_back('_');
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        std::size_t n = 1;
        while (n < len && i + n < account_id.size() && (static_cast<unsigned char>(account_id[i + n]) & 0xC0) == 0x80) ++n;
        i += n;
    }
}

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string cache_file_path(std::string_view base_dir, std::string_view account_id) {
    std::string name;
    sanitize_cache_prefix(account_id, name);
    return fmt::format("{}/mail-cache/{}-{:016x}.sqlite", base_dir, name, fnv1a64(account_id));
}

std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

Status cache_wipe_all(sqlite3* db) { return sql::exec(db, kWipe); }

Status cache_write_check(sqlite3* db, std::string_view sealed) {
    auto st = sql::Stmt::prepare(db, "INSERT INTO meta (key, value) VALUES ('check', ?1)");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_blob(1, sealed); !b) return b;
    if (auto r = st->run(); !r) return fail(std::move(r).error());
    return {};
}

MailCache& MailCache::operator=(MailCache&& o) noexcept {
    if (this != &o) {
        close();
        lease = std::move(o.lease);
        cipher = std::move(o.cipher);
        db = std::move(o.db);
        close_on_pool = o.close_on_pool;
    }
    return *this;
}

void MailCache::close() noexcept {
    if (close_on_pool && db) {
        asio::post(rt::Runtime::global().blocking_pool(), [db = std::move(db), lease = std::move(lease)]() mutable {
            db.close();
            lease.release();
        });
        return;
    }
    db.close();
    lease.release();
}

Result<MailCache> open_cache_database(const std::string& path, CacheCipher cipher, KeyOrigin origin) {
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        const auto dir = path.substr(0, slash);
        if (auto st = platform::make_dirs(dir, 0700); !st) return fail(fmt::format("cache dir: {}", st.error()));
        // make_dirs takes any existing name for a folder.
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) return fail(fmt::format("cache dir: {}: not a folder", dir));
    }
    if (auto st = platform::create_private_file(path); !st) return fail(fmt::format("cache open: {}", st.error()));
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    sql::Db db(raw);
    if (rc != SQLITE_OK) return fail(fmt::format("cache open: {}", sql::errmsg(raw)));
    if (sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeoutMs)) != SQLITE_OK) return fail(sql::errmsg(raw));
    // The WAL and its index stay when the last connection closes, emptied
    // by the checkpoint rather than deleted: the next command's first write
    // then reuses them instead of creating both files anew and syncing the
    // folder (about a millisecond of every command that writes). The last
    // close cuts the emptied WAL to nothing (journal_size_limit is set), and
    // a checkpoint while open cuts a longer one back to 1 MiB.
    int persist = 1;
    if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK)
        return fail(fmt::format("cache open: {}", sql::errmsg(raw)));
    if (auto st = sql::exec(raw, kSchema); !st) return fail(fmt::format("cache schema: {}", st.error()));
    // A row replaced by INSERT OR REPLACE then passes through the delete
    // trigger as well, so no statement form can skew the counts.
    if (auto st = sql::exec(raw, "PRAGMA recursive_triggers = ON"); !st) return fail(fmt::format("cache schema: {}", st.error()));
    if (auto st = migrate(raw); !st) return fail(fmt::format("cache schema: {}", st.error()));

    auto marks = read_marks(raw);
    if (!marks) return fail(std::move(marks).error());
    if (!(format_ok(*marks) && check_opens(*marks, cipher))) {
        if (auto st = check_or_rebuild(raw, cipher, origin); !st) return fail(st.error());
    }
    return MailCache(FileLease(), std::move(cipher), std::move(db));
}

}  // namespace halvrin::mail::cache
