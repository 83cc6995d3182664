// The chat vault's caller, name and value checks with their exact texts, the
// commands over the in-memory store, and the chat window's address, target
// comparison and window steps.
#include "platform/memory_credential_store.hpp"
#include "secrets/chat_vault.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"

#include <gtest/gtest.h>

namespace halvrin::secrets {
namespace {

constexpr const char* kScheme = "halvrin";
const std::string kNotChat = "Tresor nur fuer das Chat-Fenster";
const std::string kNotBundled = "Tresor nur fuer den gebuendelten Chat-Client";
const std::string kBadName = "ungueltiger Tresor-Eintrag";
const std::string kTooLarge = "Tresor-Wert zu gross";
const std::string kNotBase64 = "Tresor-Wert ist kein Base64";

VaultCaller caller(std::string window, std::string url, bool main_frame = true) {
    return VaultCaller{std::move(window), Result<std::string>(std::move(url)), main_frame, kScheme};
}
VaultCaller chat() { return caller("chat", "halvrin://localhost/chat/index.html?base=example.org"); }

TEST(VaultCallerTest, AcceptsOnlyTheChatWindowOnTheBundledOrigin) {
    struct Case {
        std::string window, url;
        bool main_frame;
        std::optional<std::string> want;  // nullopt: accepted
    };
    const Case cases[] = {
        {"chat", "halvrin://localhost/chat/index.html", true, std::nullopt},
        {"chat", "halvrin://localhost:1234/x", true, std::nullopt},
        {"chat", "HALVRIN://localhost/chat/", true, std::nullopt},
        {"chat", "https://halvrin.localhost/chat/index.html?base=a.b#f", true, std::nullopt},
        {"chat", "http://halvrin.localhost/chat/", true, std::nullopt},
        {"chat", "https://HALVRIN.LOCALHOST/chat/", true, std::nullopt},
        {"chat", "https://halvrin.localhost:443/chat/", true, std::nullopt},
        {"chat", "http://halvrin.localhost:80/chat/", true, std::nullopt},
        {"main", "halvrin://localhost/index.html", true, kNotChat},
        {"Chat", "halvrin://localhost/chat/", true, kNotChat},
        {"main", "https://evil.example/", true, kNotChat},
        {"chat", "halvrin://localhost/chat/", false, kNotBundled},
        {"chat", "https://halvrin.localhost:8443/chat/", true, kNotBundled},
        {"chat", "http://halvrin.localhost:443/chat/", true, kNotBundled},
        {"chat", "https://localhost/chat/", true, kNotBundled},
        {"chat", "halvrin://halvrin.localhost/chat/", true, kNotBundled},
        {"chat", "halvrin://LOCALHOST/chat/", true, kNotBundled},
        {"chat", "https://halvrin.localhost.evil.example/", true, kNotBundled},
        {"chat", "https://evil.example/?x=https://halvrin.localhost/", true, kNotBundled},
        {"chat", "https://halvrin.localhost@evil.example/", true, kNotBundled},
        {"chat", "https://evil.example\\@halvrin.localhost/", true, kNotBundled},
        {"chat", "ftp://halvrin.localhost/", true, kNotBundled},
        {"chat", "halvrin:/localhost/chat/", true, kNotBundled},
        {"chat", "about:blank", true, kNotBundled},
        {"chat", "", true, kNotBundled},
    };
    for (const auto& c : cases) {
        auto r = check_vault_caller(caller(c.window, c.url, c.main_frame));
        if (!c.want) {
            EXPECT_TRUE(r) << c.window << " " << c.url << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.window << " " << c.url;
            EXPECT_EQ(r.error(), *c.want) << c.window << " " << c.url;
        }
    }
    // An address the framework cannot read rejects with the framework's text.
    VaultCaller unreadable{"chat", Result<std::string>(fail("web view is gone")), true, kScheme};
    EXPECT_EQ(check_vault_caller(unreadable).error(), "web view is gone");
}

TEST(VaultCheckTest, EntryNames) {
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
    void SetUp() override { previous_ = install_credential_backend(mem_); }
    void TearDown() override { install_credential_backend(previous_); }
    std::shared_ptr<platform::MemoryCredentialBackend> mem_ = std::make_shared<platform::MemoryCredentialBackend>();
    std::shared_ptr<CredentialBackend> previous_;
};

TEST_F(ChatVaultCommandTest, FirstFailingCheckDecidesAndNothingIsTouched) {
    struct Case {
        VaultCaller who;
        std::string name, value, want;
    };
    const std::string big_valid = std::string(8188, 'A') + "AA==";  // 8192 bytes
    const Case cases[] = {
        {caller("main", "halvrin://localhost/"), "Bad_Name", "%%%", kNotChat},
        {caller("chat", "https://evil.example/"), "Bad_Name", "%%%", kNotBundled},
        {chat(), "Bad_Name", std::string(9000, '%'), kBadName},
        {chat(), "k", std::string(8193, '%'), kTooLarge},
        {chat(), "k", big_valid + "AAAA", kTooLarge},
        {chat(), "k", "QQ", kNotBase64},
    };
    for (const auto& c : cases) {
        auto r = chat_vault_set(c.who, c.name, c.value);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(chat_vault_get(caller("main", "halvrin://localhost/"), "Bad_Name").error(), kNotChat);
    EXPECT_EQ(chat_vault_delete(chat(), "Bad_Name").error(), kBadName);
    EXPECT_TRUE(mem_->calls().empty());
}

TEST_F(ChatVaultCommandTest, StoresReadsAndDeletesUnderTheChatService) {
    EXPECT_EQ(*chat_vault_get(chat(), "olm"), nullptr);
    EXPECT_EQ(*chat_vault_delete(chat(), "olm"), nullptr);

    const std::string big_valid = std::string(8188, 'A') + "AA==";
    ASSERT_EQ(*chat_vault_set(chat(), "olm", big_valid), nullptr);
    EXPECT_EQ(*chat_vault_get(chat(), "olm"), big_valid);
    EXPECT_EQ(mem_->peek("halvrin-dorv-chat", "olm"), "halvrin-keyring-chunked/v1:0:9");

    ASSERT_EQ(*chat_vault_set(chat(), "olm", ""), nullptr);
    EXPECT_EQ(*chat_vault_get(chat(), "olm"), "");
    ASSERT_EQ(*chat_vault_delete(chat(), "olm"), nullptr);
    EXPECT_EQ(*chat_vault_get(chat(), "olm"), nullptr);
    EXPECT_TRUE(mem_->items().empty());

    mem_->fail_every_call(CredentialError::no_storage_access("locked"));
    EXPECT_EQ(chat_vault_get(chat(), "olm").error(), "Couldn't access platform secure storage: locked");
    EXPECT_EQ(chat_vault_delete(chat(), "olm").error(), "Couldn't access platform secure storage: locked");
}

TEST(ChatWindowTest, BuildChatUrl) {
    struct Case {
        std::string base;
        std::optional<std::string> tenant;
        std::string want;  // address, or the rejection text
        bool ok;
    };
    const Case cases[] = {
        {" Example.ORG. ", std::nullopt, "chat/index.html?base=example.org", true},
        {"example.org", "  Team-A ", "chat/index.html?base=example.org&tenant=team-a", true},
        {"example.org", "   ", "chat/index.html?base=example.org", true},
        {"example.org", "", "chat/index.html?base=example.org", true},
        {"example.org", "a_b", "ungueltiger Mandant: a_b", false},
        {"example.org", " a_b ", "ungueltiger Mandant: a_b", false},
        {" bad ", "team", "ungueltige Basis-Domain:  bad ", false},
        {"example.org&x=1", std::nullopt, "ungueltige Basis-Domain: example.org&x=1", false},
    };
    for (const auto& c : cases) {
        auto r = build_chat_url(c.base, c.tenant);
        ASSERT_EQ(r.ok(), c.ok) << c.base;
        EXPECT_EQ(c.ok ? *r : r.error(), c.want);
    }
}

TEST(ChatWindowTest, SameChatTarget) {
    const std::string want = "chat/index.html?base=example.org&tenant=team-a";
    const std::pair<std::string, bool> cases[] = {
        {"halvrin://localhost/chat/index.html?base=example.org&tenant=team-a", true},
        {"https://halvrin.localhost/chat/index.html?tenant=team-a&base=example.org", true},
        {"halvrin://localhost/chat/index.html?x=1&base=example%2Eorg&tenant=team-a&base=other.org#frag", true},
        {"halvrin://localhost/chat/index.html?base=example.org", false},
        {"halvrin://localhost/chat/index.html?base=example.org&tenant=team-b", false},
        {"halvrin://localhost/chat/index.html?base=other.org&tenant=team-a", false},
        {"halvrin://localhost/chat/index.html#?base=example.org&tenant=team-a", false},
        {"about:blank", false},
    };
    for (const auto& [url, same] : cases) EXPECT_EQ(same_chat_target(url, want), same) << url;
    EXPECT_TRUE(same_chat_target("halvrin://localhost/chat/index.html?base=a+b", "chat/index.html?base=a%20b"));
    EXPECT_TRUE(same_chat_target("halvrin://localhost/chat/index.html?base=example.org",
                                 "chat/index.html?base=example.org"));
}

// Records the window steps and fails the one it is told to.
class FakeWindows : public ChatWindowOps {
public:
    std::optional<std::string> url;  // the chat window's address; nullopt: no window
    bool url_readable = true;
    std::string fail_step;
    std::vector<std::string> steps;
    std::optional<ChatWindowSettings> built;

    bool exists(std::string_view label) override { return label == "chat" && url.has_value(); }
    Result<std::string> current_url(std::string_view) override {
        if (!url_readable) return fail("cannot read");
        return *url;
    }
    Status show(std::string_view) override { return step("show"); }
    Status unminimize(std::string_view) override { return step("unminimize"); }
    Status set_focus(std::string_view) override { return step("focus"); }
    Status destroy(std::string_view) override {
        auto s = step("destroy");
        if (s) url.reset();
        return s;
    }
    Status build(const ChatWindowSettings& s) override {
        auto r = step("build");
        if (r) {
            built = s;
            url = "halvrin://localhost/" + s.address;
        }
        return r;
    }

private:
    Status step(const std::string& name) {
        steps.push_back(name);
        if (name == fail_step) return fail("window error: " + name);
        return {};
    }
};

TEST(ChatWindowTest, OpenChatWindowSteps) {
    using Steps = std::vector<std::string>;
    const std::string here = "halvrin://localhost/chat/index.html?base=example.org&tenant=team-a";
    struct Case {
        std::string label;
        std::optional<std::string> existing;
        bool readable;
        std::optional<std::string> tenant;
        std::string fail_step;
        Steps want_steps;
        std::string want_error;  // empty: resolves
    };
    const Case cases[] = {
        {"no window", std::nullopt, true, "team-a", "", {"build", "focus"}, ""},
        {"same target", here, true, "Team-A", "", {"show", "unminimize", "focus"}, ""},
        {"other tenant", here, true, "team-b", "", {"destroy", "build", "focus"}, ""},
        {"window has a tenant, call has none", here, true, std::nullopt, "", {"destroy", "build", "focus"}, ""},
        {"unreadable address", here, false, "team-a", "", {"destroy", "build", "focus"}, ""},
        {"show fails", here, true, "team-a", "show", {"show"}, "window error: show"},
        {"destroy fails", here, true, "team-b", "destroy", {"destroy"}, "window error: destroy"},
        {"build fails", std::nullopt, true, "team-a", "build", {"build"}, "window error: build"},
        {"focus fails", std::nullopt, true, "team-a", "focus", {"build", "focus"}, "window error: focus"},
        {"bad tenant", here, true, "a_b", "", {}, "ungueltiger Mandant: a_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeWindows w;
        w.url = c.existing;
        w.url_readable = c.readable;
        w.fail_step = c.fail_step;
        auto r = open_chat_window(w, "example.org", c.tenant);
        EXPECT_EQ(w.steps, c.want_steps);
        if (c.want_error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, nullptr);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want_error);
        }
    }
    FakeWindows w;
    ASSERT_TRUE(open_chat_window(w, "example.org", std::nullopt));
    ASSERT_TRUE(w.built);
    EXPECT_EQ(w.built->label, "chat");
    EXPECT_EQ(w.built->address, "chat/index.html?base=example.org");
    EXPECT_EQ(w.built->title, "Halvrin Chat");
    EXPECT_EQ(std::vector<double>({w.built->width, w.built->height, w.built->min_width, w.built->min_height}),
              std::vector<double>({1100, 760, 640, 480}));
}

}  // namespace
}  // namespace halvrin::secrets
