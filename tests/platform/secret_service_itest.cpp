// The Secret Service backend against the real gnome-keyring.
#include "platform/credential_store.hpp"
#include "platform/keyring_itest_env.hpp"

#include <gtest/gtest.h>

namespace halvrin::platform {
namespace {

// GoogleTest builds a fresh fixture for each test, so the backend and both service names belong to
// one test alone. TearDown runs even when an ASSERT has ended the body early, so the items are
// removed then as well.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override { HALVRIN_REQUIRE_SECRET_SERVICE(); }
    void TearDown() override {
        testing::clear_service(service_);
        testing::clear_service(other_);
    }
    // A null svc means service_. A helper that returns a value cannot use ASSERT, so a refused
    // name is recorded as a failure and the test goes on with a default-constructed entry.
    CredentialEntry entry(const std::string& user, const std::string* svc = nullptr) {
        auto e = backend_->entry(svc ? *svc : service_, user);
        EXPECT_TRUE(e) << (e ? "" : e.error().text);
        return e ? *e : CredentialEntry{};
    }

    std::shared_ptr<CredentialBackend> backend_ = make_secret_service_backend();
    std::string service_ = testing::unique_service("backend");
    std::string other_ = testing::unique_service("backend-other");
};

TEST_F(SecretServiceTest, StoresReplacesReadsAndDeletes) {
    const auto e = entry("anna");
    auto missing = backend_->get_password(e);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_no_entry()) << missing.error().text;
    EXPECT_TRUE(backend_->delete_credential(e).error().is_no_entry());

    // Each turn overwrites the value of the turn before, so from the second on this also tests
    // replacing. The empty string has to come back as a stored value, not as a missing one. The
    // length 10 keeps the bytes after the NUL: 3 + 1 + 6.
    const std::string values[] = {"first", "", std::string("nul\0inside", 10), "J\xC3\xBCrgen \xF0\x9F\x94\x91",
                                  std::string(100000, 'v')};
    for (const auto& v : values) {
        ASSERT_TRUE(backend_->set_password(e, v));
        auto back = backend_->get_password(e);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, v);
    }
    // (service, user) address one item: another service or user sees nothing.
    EXPECT_TRUE(backend_->get_password(entry("anna", &other_)).error().is_no_entry());
    EXPECT_TRUE(backend_->get_password(entry("Anna")).error().is_no_entry());

    ASSERT_TRUE(backend_->delete_credential(e));
    EXPECT_TRUE(backend_->get_password(e).error().is_no_entry());
}

// entry() itself refuses such names, before a password is read or written. libsecret takes
// attributes as NUL-terminated strings, so the first user name would end after its "a", and D-Bus
// strings must be UTF-8, where the byte FF never occurs.
TEST_F(SecretServiceTest, RefusesNamesTheBusCannotCarry) {
    auto nul = backend_->entry(service_, std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text, "Attribute user is invalid: contains a NUL character");
    auto bad = backend_->entry("svc\xFF", "a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "Attribute service is invalid: not valid UTF-8");
}

TEST_F(SecretServiceTest, StoredBytesThatAreNotTextAreAnEncodingError) {
    const char raw[] = {'\xFF', '\xFE', 'x'};
    SecretValue* value = secret_value_new(raw, sizeof raw, "application/octet-stream");
    // A table made without destroy functions only borrows its keys and values: service_ must
    // outlive it, and the unref below frees no strings.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>("bin"));
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(secret_service_store_sync(svc, testing::credential_test_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                          "bin", value, nullptr, nullptr));
    g_object_unref(svc);
    g_hash_table_unref(attrs);
    secret_value_unref(value);

    // Same service and user as the attributes above, so this finds the item; the failure must name
    // the encoding and not pass for a missing entry.
    auto r = backend_->get_password(entry("bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::bad_encoding);
    EXPECT_EQ(r.error().text, "Data is not UTF-8 encoded");
}

// Items are created directly in the default collection; one that libsecret's
// own store wrote (with its schema attribute) is the same item, replaced in
// place rather than doubled.
TEST_F(SecretServiceTest, ReplacesAnItemWrittenByLibsecretsOwnStore) {
    ASSERT_TRUE(secret_password_store_sync(testing::credential_test_schema(), SECRET_COLLECTION_DEFAULT, "old", "old",
                                           nullptr, nullptr, "service", service_.c_str(), "user", "olga", nullptr));
    const auto e = entry("olga");
    ASSERT_TRUE(backend_->set_password(e, "new"));
    auto back = backend_->get_password(e);
    ASSERT_TRUE(back) << back.error().text;  // an ambiguity error if the item was doubled
    EXPECT_EQ(*back, "new");
    // Read back through libsecret, so the backend's item must also match a lookup by schema. The
    // returned string belongs to the caller, hence secret_password_free.
    gchar* seen = secret_password_lookup_sync(testing::credential_test_schema(), nullptr, nullptr, "service",
                                              service_.c_str(), "user", "olga", nullptr);
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "new");
    secret_password_free(seen);
}

// Without a reachable bus the store is unavailable, which is not "no entry".
// Runs in a fresh process so no connection of this one is reused.
TEST(SecretServiceUnavailableTest, NoBusIsNotNoEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's checks reach the parent only through its exit code, so they are gathered in ok:
    // 0 if both calls failed as expected, 1 otherwise. The changed bus address stays in the child.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvrin-no-bus", 1);
            auto backend = make_secret_service_backend();
            auto e = backend->entry("halvrin-itest-nobus", "x");
            auto r = backend->get_password(*e);
            bool ok = !r && r.error().kind == CredentialErrorKind::no_storage_access &&
                      r.error().text.starts_with("Couldn't access platform secure storage: ");
            auto d = backend->delete_credential(*e);
            ok = ok && !d && !d.error().is_no_entry();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvrin::platform
