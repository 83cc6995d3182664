/*
 * Gives SQLite handles a single owner and turns result codes into Status or Result values with
 * SQLite's message. Work runs from a connection through Stmt::prepare, the binds and step() to the
 * column readers, which are meant for the row step() has just reported. A Transaction brackets
 * such work and rolls it back unless commit() succeeded. Statements and transactions hold a bare
 * connection pointer, so the connection must stay open while they are used.
 */
#include "mail/cache/sqlite.hpp"

#include <climits>

namespace halvrin::mail::cache::sql {

// Swapping in null first makes a second call do nothing. The v2 close accepts unfinalized
// statements: SQLite frees the connection once the last of them is finalized.
void Db::close() {
    if (h_ != nullptr) sqlite3_close_v2(std::exchange(h_, nullptr));
}

std::string errmsg(sqlite3* db) {
    const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    return m != nullptr ? m : "out of memory";
}

Status exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err != nullptr ? err : errmsg(db);
        sqlite3_free(err);
        return fail(std::move(text));
    }
    return {};
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sql.size() > static_cast<std::size_t>(INT_MAX) ||
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return fail(errmsg(db));
    }
    return Stmt(db, s);
}

Stmt::~Stmt() {
    if (s_ != nullptr) sqlite3_finalize(s_);
}

namespace {
Status bound(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return fail(errmsg(db));
    return {};
}
}  // namespace

Status Stmt::bind_text(int i, std::string_view v) {
    return bound(db_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::bind_blob(int i, std::string_view v) {
    // A zero-length blob is still a BLOB, never NULL.
    return bound(db_, sqlite3_bind_blob64(s_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT));
}
Status Stmt::bind_int(int i, std::int64_t v) { return bound(db_, sqlite3_bind_int64(s_, i, v)); }
Status Stmt::bind_null(int i) { return bound(db_, sqlite3_bind_null(s_, i)); }

Result<bool> Stmt::step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(errmsg(db_));
}

Result<std::int64_t> Stmt::run() {
    for (;;) {
        auto more = step();
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Stmt::reset() {
    // sqlite3_reset keeps bound values, so they are cleared separately; a parameter not bound
    // again then reads as NULL, not as the previous round's value.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

std::int64_t Stmt::int_at(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::blob_at(int col) const { return std::string(blob_view(col)); }

std::string_view Stmt::blob_view(int col) const {
    // Pointer before length: sqlite3_column_blob may convert the value, and sqlite3_column_bytes
    // then counts the converted bytes. A NULL column gives a null pointer and so an empty view.
    const void* p = sqlite3_column_blob(s_, col);
    const int n = sqlite3_column_bytes(s_, col);
    return p != nullptr ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::string Stmt::text_at(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    const int n = sqlite3_column_bytes(s_, col);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

bool Stmt::null_at(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Result<std::optional<std::string>> query_blob(sqlite3* db, std::string_view sql) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return fail(std::move(st).error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<std::string>{};
    // A row holding NULL still counts as found and gives an empty string; nullopt means there was
    // no row.
    return std::optional<std::string>(st->blob_at(0));
}

Result<Transaction> Transaction::begin(sqlite3* db, Mode mode) {
    if (auto st = exec(db, mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !st) {
        return fail(std::move(st).error());
    }
    return Transaction(db);
}

Status Transaction::commit() {
    auto st = exec(db_, "COMMIT");
    // Only a successful commit disarms the guard; after a failure db_ stays set and the destructor
    // rolls back.
    if (st) db_ = nullptr;
    return st;
}

void Transaction::rollback() {
    if (db_ == nullptr) return;
    // SQLite rolls back by itself after some errors, such as a full disk. Autocommit is then on
    // again and a ROLLBACK would only fail.
    if (sqlite3_get_autocommit(db_) == 0) (void)exec(db_, "ROLLBACK");
    db_ = nullptr;
}

}  // namespace halvrin::mail::cache::sql
