// The credential commands against a locked keyring whose unlock prompt could
// open: every call answers at once with "store unavailable", and what was
// stored before is still there once the keyring is unlocked again.
//
// The test runs its own session bus and gnome-keyring (the shared one must
// stay unlocked for the other tests), and the bus it starts can reach the
// test's display, so the prompter it would activate really opens a window
// there and waits for a person: a call that asks for the prompt never comes
// back on its own.
#include "platform/keyring_itest_env.hpp"
#include "secrets/chat_vault.hpp"
#include "secrets/services.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace halvrin::secrets {
namespace {

using namespace std::chrono_literals;
using test::PrivateKeyring;

// A call has this long to answer before the test counts it as waiting on a person.
constexpr auto kPrompt = 5s;

// Runs `fn` on a thread of its own and waits at most `limit` for it. The
// state is shared, so a call still waiting on a prompt can outlive the test.
struct Bounded {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<nlohmann::json> result = nlohmann::json(nullptr);
};
std::shared_ptr<Bounded> run_bounded(std::function<Result<nlohmann::json>()> fn, std::chrono::milliseconds limit) {
    auto state = std::make_shared<Bounded>();
    std::thread([state, fn = std::move(fn)] {
        auto r = fn();
        std::lock_guard lock(state->mu);
        state->result = std::move(r);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, limit, [&] { return state->done; });
    return state;
}

class LockedKeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testing::have_session_bus() || std::getenv("DISPLAY") == nullptr) return;
        keyring_ = new PrivateKeyring;
        keyring_->start_bus();
    }
    static void TearDownTestSuite() {
        delete keyring_;
        keyring_ = nullptr;
    }
    void SetUp() override {
        HALVRIN_REQUIRE_SECRET_SERVICE();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display, so that a keyring prompt could open";
        ASSERT_TRUE(keyring_ != nullptr && keyring_->bus() != nullptr) << "the private bus did not start";
    }
    void TearDown() override {
        if (keyring_ != nullptr) keyring_->stop_keyring();
    }

    struct Call {
        const char* name;
        std::function<Result<nlohmann::json>()> fn;
    };
    // Each call must answer within a moment with "store unavailable". A call
    // that waits for a prompt never returns (it holds the secret-store lock
    // and outlives the daemon), so the test process ends there, after
    // stopping what it started.
    static void expect_refused_at_once(const std::vector<Call>& calls) {
        for (const auto& c : calls) {
            const auto started = std::chrono::steady_clock::now();
            auto state = run_bounded(c.fn, kPrompt);
            std::unique_lock lock(state->mu);
            if (!state->done) {
                ADD_FAILURE() << c.name << " still waits for the keyring after "
                              << std::chrono::duration_cast<std::chrono::seconds>(kPrompt).count()
                              << " s: it asked for a prompt";
                delete keyring_;
                std::fflush(nullptr);
                std::_Exit(1);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
            ASSERT_FALSE(state->result) << c.name << " answered " << state->result->dump();
            EXPECT_TRUE(state->result.error().starts_with("Couldn't access platform secure storage: "))
                << c.name << ": " << state->result.error();
        }
    }

    static inline PrivateKeyring* keyring_ = nullptr;
};

TEST_F(LockedKeyringTest, CredentialCommandsAnswerAtOnceAndLoseNothing) {
    keyring_->start_keyring("login", true);
    ASSERT_FALSE(HasFatalFailure());
    const std::string user = testing::unique_service("locked-user");
    const std::string record = login_record_json("https://portal.example.org", "tok-1", user);
    const std::string vault_value = "c2VjcmV0";
    ASSERT_TRUE(store_credentials("https://portal.example.org", user, "tok-1"));
    ASSERT_TRUE(chat_vault_set("room-key", vault_value));
    // A long value lives in chunks; every one of them must survive as well.
    const std::string long_token(3000, 't');
    const std::string long_user = user + "-long";
    ASSERT_TRUE(store_credentials("https://portal.example.org", long_user, long_token));

    const std::string collection = keyring_->default_collection();
    ASSERT_FALSE(collection.empty());
    keyring_->lock(collection);
    ASSERT_TRUE(keyring_->locked(collection));

    expect_refused_at_once({
        {"get_credentials", [&] { return get_credentials(user); }},
        {"get_credentials (chunked)", [&] { return get_credentials(long_user); }},
        {"store_credentials", [&] { return store_credentials("https://other.example.org", user, "tok-2"); }},
        {"store_credentials (new entry)",
         [&] { return store_credentials("https://other.example.org", user + "-new", "tok-3"); }},
        {"delete_credentials", [&] { return delete_credentials(user); }},
        {"delete_credentials (chunked)", [&] { return delete_credentials(long_user); }},
        {"chat_vault_get", [&] { return chat_vault_get("room-key"); }},
        {"chat_vault_set", [&] { return chat_vault_set("room-key", "b3RoZXI="); }},
        {"chat_vault_delete", [&] { return chat_vault_delete("room-key"); }},
    });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(keyring_->locked(collection)) << "a call unlocked the keyring";

    // Unlocked again, everything stored before is there, unchanged.
    keyring_->unlock(collection);
    ASSERT_FALSE(keyring_->locked(collection));
    auto got = get_credentials(user);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, record);
    auto got_long = get_credentials(long_user);
    ASSERT_TRUE(got_long) << got_long.error();
    EXPECT_EQ(*got_long, login_record_json("https://portal.example.org", long_token, long_user));
    auto vault = chat_vault_get("room-key");
    ASSERT_TRUE(vault) << vault.error();
    EXPECT_EQ(*vault, vault_value);
    auto fresh = get_credentials(user + "-new");
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error(), "No matching entry found in secure storage");

    EXPECT_TRUE(delete_credentials(user));
    EXPECT_TRUE(delete_credentials(long_user));
    EXPECT_TRUE(chat_vault_delete("room-key"));
}

// A keyring daemon without a keyring yet: storing would mean creating the
// default keyring, and that asks the person for a new password.
TEST_F(LockedKeyringTest, NoDefaultKeyringIsNotCreatedByAPrompt) {
    keyring_->start_keyring("empty", false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string user = testing::unique_service("no-keyring");
    expect_refused_at_once({
        {"store_credentials", [&] { return store_credentials("https://portal.example.org", user, "tok"); }},
        {"chat_vault_set", [&] { return chat_vault_set("room-key", "c2VjcmV0"); }},
    });
    if (HasFatalFailure()) return;
    // Reads and deletes find nothing to refuse: the entry is simply absent.
    auto got = get_credentials(user);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No matching entry found in secure storage");
    EXPECT_TRUE(delete_credentials(user));
}

}  // namespace
}  // namespace halvrin::secrets
