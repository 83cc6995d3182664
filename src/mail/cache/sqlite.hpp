// A thin hold on SQLite for the cache: an owned connection, prepared
// statements with parameters bound by number (outside input never becomes
// SQL text), and a transaction guard that rolls back whatever did not
// commit. Errors are SQLite's own message texts.
#pragma once

#include "core/result.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail::cache::sql {

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* h) : h_(h) {}
    Db(Db&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Db& operator=(Db&& o) noexcept {
        if (this != &o) {
            close();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Db() { close(); }
    sqlite3* get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void close();

private:
    sqlite3* h_ = nullptr;
};

std::string errmsg(sqlite3* db);
// Runs a script of statements; rows they give are dropped.
Status exec(sqlite3* db, const char* sql);

class Stmt {
public:
    static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();

    Status bind_text(int i, std::string_view v);
    Status bind_blob(int i, std::string_view v);
    Status bind_int(int i, std::int64_t v);
    Status bind_null(int i);

    // true: a row stands; false: done.
    Result<bool> step();
    // Steps to the end; the number of rows changed.
    Result<std::int64_t> run();
    void reset();

    std::int64_t int_at(int col) const;
    // The column's bytes in place: valid until the next step or reset.
    std::string_view blob_view(int col) const;
    std::string blob_at(int col) const;
    std::string text_at(int col) const;
    bool null_at(int col) const;

private:
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    sqlite3* db_;
    sqlite3_stmt* s_;
};

// One optional BLOB value of a single-row query without parameters.
Result<std::optional<std::string>> query_blob(sqlite3* db, std::string_view sql);

// BEGIN DEFERRED or BEGIN IMMEDIATE; rolls back on destruction unless
// committed (when the connection is still inside a transaction, the
// ROLLBACK's own failure ignored).
class Transaction {
public:
    enum class Mode { deferred, immediate };
    static Result<Transaction> begin(sqlite3* db, Mode mode);
    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }
    Status commit();
    void rollback();

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

}  // namespace halvrin::mail::cache::sql
