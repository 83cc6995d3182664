// Opening a cache while the keyring that holds its key is locked: the open
// answers at once with "store unavailable", mints no key and leaves the
// cache and its outbox as they were; unlocked again, the same key opens the
// same contents. Runs its own bus and gnome-keyring (the shared one must
// stay unlocked for the other tests).
#include "mail/cache/store.hpp"

#include "platform/keyring_itest_env.hpp"
#include "secrets/services.hpp"
#include "support/private_keyring.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>

namespace halvrin::mail::cache {
namespace {

using namespace std::chrono_literals;

TEST(CacheOpenWithLockedKeyring, FailsAtOnceAndTouchesNothing) {
    HALVRIN_REQUIRE_SECRET_SERVICE();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display, so that a keyring prompt could open";
    test::PrivateKeyring keyring;
    keyring.start_bus();
    ASSERT_FALSE(HasFatalFailure());
    keyring.start_keyring("login", true);
    ASSERT_FALSE(HasFatalFailure());

    test::TempDir dir{"cache-locked"};
    CacheLocks locks;
    CacheDeps deps{&locks, [&]() -> Result<std::string> { return dir.path().string(); }};
    const std::string account = ::halvrin::testing::unique_service("locked-cache");
    {
        auto c = test::run_task(open_mail_cache(deps, account, {}));
        ASSERT_TRUE(c) << c.error();
        MessageHeader h;
        h.uid = 1;
        ASSERT_TRUE(cache_put_headers(*c, "INBOX", {h}));
        ASSERT_TRUE(sql::exec(c->conn(), "INSERT INTO outbox (state, created_at, payload) VALUES ('pending', 1, x'00')"));
    }
    const auto key = secrets::secret_load(secrets::kMailService, cache_key_entry(account));
    ASSERT_TRUE(key);

    const auto collection = keyring.default_collection();
    keyring.lock(collection);
    ASSERT_TRUE(keyring.locked(collection));

    // A call that asked for the unlock prompt would wait for a person.
    auto pending = std::async(std::launch::async, [&] { return test::run_task(open_mail_cache(deps, account, {})); });
    if (pending.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for the keyring: it asked for a prompt";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    auto refused = pending.get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Couldn't access platform secure storage: ")) << refused.error();
    EXPECT_TRUE(keyring.locked(collection)) << "the open unlocked the keyring";

    keyring.unlock(collection);
    ASSERT_FALSE(keyring.locked(collection));
    EXPECT_EQ(*secrets::secret_load(secrets::kMailService, cache_key_entry(account)), *key) << "no key was minted";
    auto c = test::run_task(open_mail_cache(deps, account, {}));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*cache_count_messages(*c, "INBOX"), 1u);
    auto st = sql::Stmt::prepare(c->conn(), "SELECT COUNT(*) FROM outbox");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->int_at(0), 1);
}

}  // namespace
}  // namespace halvrin::mail::cache
