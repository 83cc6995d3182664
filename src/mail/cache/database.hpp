// One account's cache database: where the file lies, how it is opened, its
// schema, and the test whether its contents were written under the key in
// hand.
//
// A database that is not valid under the key is rebuilt (emptied and marked
// anew): nothing in it can be read under that key. A key handed in by the
// page that does not open the file is the exception: "cache key mismatch",
// never a wipe (the page may hold the wrong key for a file that is fine).
// A rebuild that drops queued changes logs how many (never what they were).
#pragma once

#include "core/result.hpp"
#include "mail/cache/cipher.hpp"
#include "mail/cache/locks.hpp"
#include "mail/cache/sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvrin::mail::cache {

// One open cache; belongs to the command that opened it and is never used
// from two threads at once. Dropping it closes the connection, then gives
// the file lease back.
struct MailCache {
    MailCache(FileLease l, CacheCipher c, sql::Db d) : lease(std::move(l)), cipher(std::move(c)), db(std::move(d)) {}
    MailCache(MailCache&&) noexcept = default;
    MailCache& operator=(MailCache&& o) noexcept;
    ~MailCache() { close(); }

    FileLease lease;
    CacheCipher cipher;
    sql::Db db;
    // Closing the last connection checkpoints the WAL into the file and
    // syncs both, milliseconds of disk work that a command's answer need not
    // wait for and that has no place on a network worker. When set (the
    // commands' opener sets it), dropping the cache hands the connection and
    // the lease to the blocking pool, which closes the one and then gives the
    // other back, so a clear still waits for the close.
    bool close_on_pool = false;

    sqlite3* conn() const { return db.get(); }

private:
    // Closes the connection (here or on the pool), then gives the lease back.
    void close() noexcept;
};

// Where the key that opens a cache came from.
enum class KeyOrigin {
    page,    // MailSecrets.cache_key: a mismatch is an error, never a wipe
    stored,  // the credential store's entry
    minted,  // a new key, stored just now
};

// Up to 40 characters of the id, ASCII letters and digits kept, every other
// character as "_", appended to out.
void sanitize_cache_prefix(std::string_view account_id, std::string& out);
// 64-bit FNV-1a over the id's bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// "{base}/mail-cache/{prefix}-{hash:016x}.sqlite". Touches no file.
std::string cache_file_path(std::string_view base_dir, std::string_view account_id);

// Seconds since the Unix epoch by the system clock, 0 before it.
std::uint64_t unix_now_secs();

// Opens (creating the folder 0700 and the file 0600) and checks the
// database. Errors: "cache dir: {}", "cache open: {}", "cache schema: {}",
// SQLite's text, "cache key mismatch", "rng unavailable", "cache seal
// failed". Blocks: run it on the blocking pool.
Result<MailCache> open_cache_database(const std::string& path, CacheCipher cipher, KeyOrigin origin);

// Empties all five tables (outside any transaction of its own).
Status cache_wipe_all(sqlite3* db);
Status cache_write_check(sqlite3* db, std::string_view sealed);

inline constexpr std::int64_t kBusyTimeoutMs = 5000;

}  // namespace halvrin::mail::cache
