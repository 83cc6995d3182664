// The chat vault's name and value checks with their exact texts, and the
// commands over the in-memory store. (Who may call them is the shell's
// check: tests/app/shell/chat_window_test.cpp.)
#include "platform/memory_credential_store.hpp"
#include "secrets/chat_vault.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"

#include <gtest/gtest.h>

namespace halvrin::secrets {
namespace {

const std::string kBadName = "ungueltiger Tresor-Eintrag";
const std::string kTooLarge = "Tresor-Wert zu gross";
const std::string kNotBase64 = "Tresor-Wert ist kein Base64";

TEST(VaultCheckTest, EntryNames) {
    // Allowed are 1 to 64 lower-case ASCII letters, digits and hyphens. The length 2 in the last
    // case keeps the NUL, which a plain literal would lose.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},       {"-", true},          {std::string(64, 'z'), true}, {"olm-account-2", true},
        {"", false},       {std::string(65, 'z'), false}, {"Key1", false},  {"key_1", false},
        {"key.1", false},  {"key 1", false},     {"k\xC3\xA9", false},         {std::string("k\0", 2), false},
    };
    for (const auto& [name, ok] : cases) {
        auto r = check_vault_entry_name(name);
        EXPECT_EQ(r.ok(), ok) << name;
        if (!ok) {
            EXPECT_EQ(r.error(), kBadName);
        }
    }
}

TEST(VaultCheckTest, CanonicalBase64) {
    // Canonical means one spelling for each byte string: QQ== is the byte A, and QR== would decode
    // to the same byte but has a leftover bit set, so it is refused. QUJ= fails likewise beside
    // QUI=. Missing padding, line breaks and the URL alphabet are refused too.
    const std::pair<std::string, bool> cases[] = {
        {"", true},        {"QQ==", true},   {"QUI=", true},    {"QUJD", true},   {"+/+/", true},
        {"QQ", false},     {"QQ=", false},   {"QR==", false},   {"QUJ=", false},  {"Q Q==", false},
        {"QQ==\n", false}, {"-_==", false},  {"QQ==QQ==", false}, {"====", false}, {"Q===", false},
        {"QUJD=", false},  {"QQ=A", false},
    };
    for (const auto& [value, ok] : cases) EXPECT_EQ(is_canonical_base64(value), ok) << value;
}

class ChatVaultCommandTest : public ::testing::Test {
protected:
    // install_credential_backend hands back the backend it replaces; TearDown puts that one in
    // again, so that later tests do not run on this test's store.
    void SetUp() override { previous_ = install_credential_backend(mem_); }
    void TearDown() override { install_credential_backend(previous_); }
    std::shared_ptr<platform::MemoryCredentialBackend> mem_ = std::make_shared<platform::MemoryCredentialBackend>();
    std::shared_ptr<CredentialBackend> previous_;
};

TEST_F(ChatVaultCommandTest, FirstFailingCheckDecidesAndNothingIsTouched) {
    struct Case {
        std::string name, value, want;
    };
    const std::string big_valid = std::string(8188, 'A') + "AA==";  // 8192 bytes
    // The order is name, size, Base64. The first row breaks all three rules and gets the name's
    // text; the second and third are over 8192 bytes and also not canonical Base64, and get the
    // size's.
    const Case cases[] = {
        {"Bad_Name", std::string(9000, '%'), kBadName},
        {"k", std::string(8193, '%'), kTooLarge},
        {"k", big_valid + "AAAA", kTooLarge},
        {"k", "QQ", kNotBase64},
    };
    for (const auto& c : cases) {
        auto r = chat_vault_set(c.name, c.value);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(chat_vault_get("Bad_Name").error(), kBadName);
    EXPECT_EQ(chat_vault_delete("Bad_Name").error(), kBadName);
    EXPECT_TRUE(mem_->calls().empty());
}

TEST_F(ChatVaultCommandTest, StoresReadsAndDeletesUnderTheChatService) {
    // A missing entry is null, not an error, for reading and deleting alike.
    EXPECT_EQ(*chat_vault_get("olm"), nullptr);
    EXPECT_EQ(*chat_vault_delete("olm"), nullptr);

    const std::string big_valid = std::string(8188, 'A') + "AA==";
    ASSERT_EQ(*chat_vault_set("olm", big_valid), nullptr);
    EXPECT_EQ(*chat_vault_get("olm"), big_valid);
    EXPECT_EQ(mem_->peek("halvrin-dorv-chat", "olm"), "halvrin-keyring-chunked/v1:0:9");

    // Replaces the long value by an empty one, which must read back as an empty string and not as
    // null. After the delete no item at all may remain, pieces of the long value included.
    ASSERT_EQ(*chat_vault_set("olm", ""), nullptr);
    EXPECT_EQ(*chat_vault_get("olm"), "");
    ASSERT_EQ(*chat_vault_delete("olm"), nullptr);
    EXPECT_EQ(*chat_vault_get("olm"), nullptr);
    EXPECT_TRUE(mem_->items().empty());

    // A store that fails must not look like an empty one: its error text comes through instead of
    // null.
    mem_->fail_every_call(CredentialError::no_storage_access("locked"));
    EXPECT_EQ(chat_vault_get("olm").error(), "Couldn't access platform secure storage: locked");
    EXPECT_EQ(chat_vault_delete("olm").error(), "Couldn't access platform secure storage: locked");
}

}  // namespace
}  // namespace halvrin::secrets
