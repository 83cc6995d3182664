// The handlers of the built subsystems behind the table: the login record,
// the chat vault (its caller first), the base domain and system information.
#include "app/commands/commands.hpp"
#include "app/shell/fake_app.hpp"
#include "app/shell/tray_dot.hpp"

#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>

namespace commands = halvrin::app::commands;
namespace fw = halvrin::fw;
using nlohmann::json;

namespace {

// The label is copied into window before it is moved into webview; swapping the two lines would
// leave window with a moved-from string.
fw::Caller page(std::string window, std::string url, bool local = true) {
    fw::Caller c;
    c.window = window;
    c.webview = std::move(window);
    c.url = std::move(url);
    c.local = local;
    return c;
}

// A synchronous command answers before invoke_handler returns.
std::pair<bool, json> call(const commands::Commands& d, std::string name, json args, fw::Caller who) {
    // The responder writes here through a reference, which is valid because the answer arrives
    // before this function returns. A command that answered later would write to a dead local.
    std::optional<std::pair<bool, json>> got;
    fw::InvokeRequest req;
    req.command = std::move(name);
    req.args = std::move(args);
    req.caller = std::move(who);
    fw::Responder r([&](bool ok, fw::JsonText v) { got.emplace(ok, v.value()); });
    EXPECT_TRUE(d.invoke_handler(req, r));
    EXPECT_TRUE(got.has_value());
    // Without an answer the test gets a failed pair to compare instead of reading an empty
    // optional.
    return got.value_or(std::pair(false, json("no answer")));
}

// Runs the real command table on an in-memory credential store. The installed backend is shared by
// the whole process, so TearDown puts the previous one back for later tests. app_ is declared
// before d_, which holds pointers to it, and so is destroyed after it.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = std::make_shared<halvrin::platform::MemoryCredentialBackend>();
        previous_ = halvrin::secrets::install_credential_backend(backend_);
        d_.set_sources({&app_, &app_.store});
        ASSERT_TRUE(commands::register_commands(d_));
    }
    void TearDown() override { halvrin::secrets::install_credential_backend(previous_); }

    halvrin::app::shell::test::FakeApp app_;
    commands::Commands d_;
    std::shared_ptr<halvrin::platform::MemoryCredentialBackend> backend_;
    std::shared_ptr<halvrin::secrets::CredentialBackend> previous_;
};

// The page sends serverUrl, while the stored record uses server_url. Store, load and delete run in
// order on one entry, so each step depends on the one before.
TEST_F(Handlers, CredentialCommandsReachTheStoreByTheirArgumentNames) {
    auto main = page("main", "halvrin://localhost/index.html");
    EXPECT_EQ(call(d_, "store_credentials", {{"serverUrl", "https://s.example"}, {"username", "ana"}, {"token", "t1"}}, main),
              std::pair(true, json("ok")));
    auto got = call(d_, "get_credentials", {{"username", "ana"}}, main);
    ASSERT_TRUE(got.first) << got.second;
    // The value is the record as text, so it is parsed before comparing and key order does not
    // matter.
    EXPECT_EQ(json::parse(got.second.get<std::string>()),
              (json{{"server_url", "https://s.example"}, {"token", "t1"}, {"username", "ana"}}));
    EXPECT_EQ(call(d_, "delete_credentials", {{"username", "ana"}}, main), std::pair(true, json("ok")));
    // After the delete a read is an error, not a null value.
    EXPECT_FALSE(call(d_, "get_credentials", {{"username", "ana"}}, main).first);

    auto info = call(d_, "get_system_info", json::object(), main);
    ASSERT_TRUE(info.first);
    EXPECT_EQ(info.second.at("app_version"), "1.6.15");
    // A command without arguments must also accept null in place of an object.
    auto domain = call(d_, "default_base_domain", nullptr, main);
    ASSERT_TRUE(domain.first);
    EXPECT_TRUE(domain.second.is_string());
}

TEST_F(Handlers, ChatVaultSeesTheCallingWindowAndPage) {
    auto chat = page("chat", "halvrin://localhost/chat/index.html?base=halvrin.example");
    EXPECT_EQ(call(d_, "chat_vault_set", {{"name", "k1"}, {"value", "AAEC"}}, chat), std::pair(true, json(nullptr)));
    EXPECT_EQ(call(d_, "chat_vault_get", {{"name", "k1"}}, chat), std::pair(true, json("AAEC")));
    // The entry exists at this point, so the refusals come from the caller and not from a missing
    // value. The first has the wrong window, the second the right window with a remote page.
    EXPECT_EQ(call(d_, "chat_vault_get", {{"name", "k1"}}, page("main", "halvrin://localhost/index.html")),
              std::pair(false, json("Tresor nur fuer das Chat-Fenster")));
    EXPECT_EQ(call(d_, "chat_vault_get", {{"name", "k1"}}, page("chat", "https://chat.evil.example/", false)),
              std::pair(false, json("Tresor nur fuer den gebuendelten Chat-Client")));
    EXPECT_EQ(call(d_, "chat_vault_delete", {{"name", "k1"}}, chat), std::pair(true, json(nullptr)));
    // A missing vault entry answers success with null, unlike get_credentials, which rejects.
    EXPECT_EQ(call(d_, "chat_vault_get", {{"name", "k1"}}, chat), std::pair(true, json(nullptr)));
}

// The caller is checked first: another window or page learns nothing of
// the name or value it sent, and the store is never asked.
TEST_F(Handlers, ChatVaultRefusesOtherCallersBeforeAnythingElse) {
    // Window and address match the real chat page; only the frame differs, so this case fails on
    // main_frame alone.
    fw::Caller framed = page("chat", "halvrin://localhost/chat/index.html");
    framed.main_frame = false;
    // The window label is checked before the page, hence the different text for main. In the
    // address with "@", the part before that sign is user information and the host is
    // evil.example.
    const std::pair<fw::Caller, std::string> callers[] = {
        {page("main", "halvrin://localhost/"), "Tresor nur fuer das Chat-Fenster"},
        {page("chat", "https://evil.example/", false), "Tresor nur fuer den gebuendelten Chat-Client"},
        {page("chat", "https://halvrin.localhost@evil.example/", false), "Tresor nur fuer den gebuendelten Chat-Client"},
        {framed, "Tresor nur fuer den gebuendelten Chat-Client"},
    };
    for (const auto& [who, want] : callers) {
        // Name and value are both invalid on purpose: if the vault's own checks ran first, their
        // error text would appear here instead of the caller's.
        EXPECT_EQ(call(d_, "chat_vault_set", {{"name", "Bad_Name"}, {"value", std::string(9000, '%')}}, who),
                  std::pair(false, json(want)));
        EXPECT_EQ(call(d_, "chat_vault_get", {{"name", "Bad_Name"}}, who), std::pair(false, json(want)));
        EXPECT_EQ(call(d_, "chat_vault_delete", {{"name", "k"}}, who), std::pair(false, json(want)));
    }
    // The backend records its calls, so an empty list shows that the refusals came before any
    // store access.
    EXPECT_TRUE(backend_->calls().empty());
    // For the chat window the vault's own checks follow.
    auto chat = page("chat", "halvrin://localhost/chat/index.html");
    // Both arguments are faulty and the answer names the entry, so the name is checked before the
    // value.
    EXPECT_EQ(call(d_, "chat_vault_set", {{"name", "Bad_Name"}, {"value", "QQ"}}, chat),
              std::pair(false, json("ungueltiger Tresor-Eintrag")));
    // With a valid name the value is checked next: "QQ" lacks the padding that Base64 needs to
    // fill a group of four.
    EXPECT_EQ(call(d_, "chat_vault_set", {{"name", "k"}, {"value", "QQ"}}, chat),
              std::pair(false, json("Tresor-Wert ist kein Base64")));
    EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(Handlers, TrayLineReachesTheApplicationsTray) {
    auto main = page("main", "halvrin://localhost/index.html");
    const json args = {{"level", "ok"}, {"tooltip", "VPN aktiv"}, {"menu", "Gerät: verbunden"}};
    // No tray has been built yet, so the command must report an error rather than drop the update.
    // The same arguments succeed once build_tray has run.
    EXPECT_EQ(call(d_, "tray_device_status", args, main), std::pair(false, json("tray not ready")));
    ASSERT_TRUE(halvrin::app::shell::build_tray(app_, "org.example.dorv", "/tmp", halvrin::app::shell::fallback_tray_icon()));
    EXPECT_EQ(call(d_, "tray_device_status", args, main), std::pair(true, json(nullptr)));
    // The tooltip is appended to the program name, and the menu text replaces the label of the
    // "device" item.
    EXPECT_EQ(app_.tray->title, "Halvrin.Dorv – VPN aktiv");
    EXPECT_EQ(app_.tray->items["device"], "Gerät: verbunden");
}

}  // namespace
