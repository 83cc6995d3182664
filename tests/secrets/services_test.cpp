// The login-record commands and the mail and chat helpers, over the
// in-memory credential store.
#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"

#include <gtest/gtest.h>

namespace halvrin::secrets {
namespace {

// Each test gets a fresh fixture object, so mem_ starts empty every time. The backend that was
// installed before is kept and put back afterwards, or later tests in the process would go on
// using this one.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = install_credential_backend(mem_); }
    void TearDown() override { install_credential_backend(previous_); }
    std::shared_ptr<platform::MemoryCredentialBackend> mem_ = std::make_shared<platform::MemoryCredentialBackend>();
    std::shared_ptr<CredentialBackend> previous_;
};

TEST(LoginRecordTest, CompactJsonWithKeysInByteOrder) {
    struct Case {
        std::string server_url, token, username, want;
    };
    const Case cases[] = {
        {"https://portal.example.org", "t0k", "anna",
         R"({"server_url":"https://portal.example.org","token":"t0k","username":"anna"})"},
        {"u", "a\"b\nc\\d\x01\x1f/", "J\xC3\xBCrgen",
         "{\"server_url\":\"u\",\"token\":\"a\\\"b\\nc\\\\d\\u0001\\u001f/\",\"username\":\"J\xC3\xBCrgen\"}"},
        {"", "\b\t\f\r", "", R"({"server_url":"","token":"\b\t\f\r","username":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(login_record_json(c.server_url, c.token, c.username), c.want);
}

TEST_F(ServicesTest, CredentialCommandsRoundTrip) {
    const std::string user = " J\xC3\xBCrgen ";  // stored under the name exactly as given
    auto stored = store_credentials("https://p.example.org", user, "tok\"en\n");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "ok");
    const std::string want = "{\"server_url\":\"https://p.example.org\",\"token\":\"tok\\\"en\\n\",\"username\":\" J\xC3\xBCrgen \"}";
    EXPECT_EQ(mem_->peek("halvrin-dorv", user), want);
    EXPECT_EQ(*get_credentials(user), want);

    ASSERT_TRUE(store_credentials("u", user, std::string(5000, 't')));
    // A record this long is not kept under the user's name itself: the entry there holds a marker,
    // and get_credentials() must put the full record together again.
    EXPECT_EQ(mem_->peek("halvrin-dorv", user), "halvrin-keyring-chunked/v1:0:6");
    EXPECT_EQ(get_credentials(user)->get<std::string>(), login_record_json("u", std::string(5000, 't'), user));

    EXPECT_EQ(*delete_credentials(user), "ok");
    EXPECT_EQ(get_credentials(user).error(), "No matching entry found in secure storage");
    // Deleting a record that is gone counts as success, though reading it is an error.
    EXPECT_EQ(*delete_credentials(user), "ok");
    // An empty store proves that the delete removed the long record's pieces too, not just the
    // marker.
    EXPECT_TRUE(mem_->items().empty());

    // The token alone has exactly 256000 characters; the JSON around it takes the record over the
    // limit.
    EXPECT_EQ(store_credentials("u", "x", std::string(256000, 't')).error(),
              "Attribute 'secret' is longer than platform limit of 256000 chars");
}

TEST_F(ServicesTest, MailHelpersReportEveryFailure) {
    EXPECT_EQ(mail_keyring_get("oauth::a1").error(), "No matching entry found in secure storage");
    ASSERT_TRUE(mail_keyring_set("oauth::a1", "{}"));
    EXPECT_EQ(mem_->peek("halvrin-dorv-mail", "oauth::a1"), "{}");
    EXPECT_EQ(*mail_keyring_get("oauth::a1"), "{}");
    EXPECT_TRUE(mail_keyring_delete("oauth::a1"));
    EXPECT_TRUE(mail_keyring_delete("oauth::a1"));  // already gone: still success

    ASSERT_TRUE(mail_keyring_set("cache-key::a1", "k"));
    // A store that can't be reached must not pass for a missing entry, which a delete would report
    // as success.
    mem_->fail_every_call(CredentialError::no_storage_access("locked"));
    auto del = mail_keyring_delete("cache-key::a1");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error(), "Couldn't access platform secure storage: locked");
    auto get = secret_load(kMailService, "cache-key::a1");
    ASSERT_FALSE(get);
    EXPECT_FALSE(get.error().is_no_entry());
    mem_->clear_failures();
    // The refused delete left the value in place.
    EXPECT_EQ(*mail_keyring_get("cache-key::a1"), "k");
}

}  // namespace
}  // namespace halvrin::secrets
