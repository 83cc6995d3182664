// An open cache in a temp folder for the cache and outbox tests.
#pragma once

#include "mail/cache/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::mail::cache::testing {

inline CacheCipher test_cipher(char fill = 'k') { return *cache_cipher_from_key(std::string(32, fill)); }

class OpenCache : public ::testing::Test {
protected:
    // Declaration order matters: path is built from dir, and open() reads path while cache is
    // being initialised. Destruction runs in reverse, so the database closes before the temp
    // folder goes.
    test::TempDir dir{"cache"};
    std::string path = (dir.path() / "mail-cache" / "a.sqlite").string();
    MailCache cache = open();

    MailCache open(char key = 'k') {
        auto c = open_cache_database(path, test_cipher(key), KeyOrigin::stored);
        if (!c) ADD_FAILURE() << c.error();
        return std::move(*c);
    }
    std::int64_t scalar(const std::string& sql) {
        auto st = sql::Stmt::prepare(cache.conn(), sql);
        EXPECT_TRUE(st) << sql;
        auto row = st->step();
        EXPECT_TRUE(row && *row) << sql;
        return st->int_at(0);
    }
    // ASSERT_TRUE returns from this helper alone; a test that calls it carries on after a failed
    // statement.
    void run(const std::string& sql) { ASSERT_TRUE(sql::exec(cache.conn(), sql.c_str())) << sql; }
};

}  // namespace halvrin::mail::cache::testing
