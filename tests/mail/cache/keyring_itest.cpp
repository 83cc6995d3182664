// The cache key in the real Secret Service (gnome-keyring on the session bus
// of the test command): minted once when the entry is absent, read back by
// the next open, removed by the cache clear.
#include "mail/cache/store.hpp"

#include "platform/keyring_itest_env.hpp"
#include "secrets/services.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace halvrin::mail::cache {
namespace {

TEST(CacheKeyInTheKeyring, MintedOnceReusedAndClearedWithTheCache) {
    HALVRIN_REQUIRE_SECRET_SERVICE();
    test::TempDir dir{"cache-keyring"};
    CacheLocks locks;
    CacheDeps deps{&locks, [&]() -> Result<std::string> { return dir.path().string(); }};
    const std::string account = ::halvrin::testing::unique_service("cache-acct");
    const auto entry = cache_key_entry(account);

    ASSERT_FALSE(secrets::secret_load(secrets::kMailService, entry)) << "a fresh account has no key";
    {
        auto c = test::run_task(open_mail_cache(deps, account, {}));
        ASSERT_TRUE(c) << c.error();
        MessageHeader h;
        h.uid = 42;
        h.subject = "kept";
        ASSERT_TRUE(cache_put_headers(*c, "INBOX", {h}));
    }
    auto stored = secrets::secret_load(secrets::kMailService, entry);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(stored->size(), 44u);

    {
        auto c = test::run_task(open_mail_cache(deps, account, {}));
        ASSERT_TRUE(c) << c.error();
        auto page = cache_page_headers(*c, "INBOX", 0, 10);
        ASSERT_TRUE(page) << page.error();
        ASSERT_EQ(page->size(), 1u);
        EXPECT_EQ((*page)[0].subject, "kept");
    }
    EXPECT_EQ(*secrets::secret_load(secrets::kMailService, entry), *stored) << "the key was not replaced";

    ASSERT_TRUE(test::run_task(mail_cache_clear(deps, account)));
    auto gone = secrets::secret_load(secrets::kMailService, entry);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is_no_entry());
    EXPECT_FALSE(std::filesystem::exists(cache_file_path(dir.path().string(), account)));
}

// Three commands opening an account's cache for the first time at once: one
// key is minted, and every opener ends up with the file under that key.
TEST(CacheKeyInTheKeyring, RacingFirstOpensAgreeOnOneKey) {
    HALVRIN_REQUIRE_SECRET_SERVICE();
    test::TempDir dir{"cache-keyring-race"};
    CacheLocks locks;
    CacheDeps deps{&locks, [&]() -> Result<std::string> { return dir.path().string(); }};
    const std::string account = ::halvrin::testing::unique_service("cache-race");
    std::atomic<int> opened = 0;
    auto one = [](const CacheDeps& d, const std::string& id, std::atomic<int>& n) -> rt::Task<void> {
        auto c = co_await open_mail_cache(d, id, {});
        if (c && cache_put_headers(*c, "INBOX", {MessageHeader{}})) ++n;
    };
    test::run_task([&]() -> rt::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (one(deps, account, opened) && one(deps, account, opened) && one(deps, account, opened));
    }());
    EXPECT_EQ(opened.load(), 3);
    auto key = secrets::secret_load(secrets::kMailService, cache_key_entry(account));
    ASSERT_TRUE(key);
    MailSecrets with_stored;
    with_stored.cache_key = *key;
    auto c = test::run_task(open_mail_cache(deps, account, with_stored));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*cache_count_messages(*c, "INBOX"), 1u);
    c = fail("closed");
    ASSERT_TRUE(test::run_task(mail_cache_clear(deps, account)));
}

}  // namespace
}  // namespace halvrin::mail::cache
