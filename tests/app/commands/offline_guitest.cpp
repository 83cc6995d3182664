// The offline store end to end: the real program started by WebKitWebDriver
// with "--automation", its page syncing a seeded Dovecot folder into the
// encrypted cache, reading pages and a message from it, changing a flag
// while the server is reachable, reading the outbox and clearing the cache;
// a change the reader refuses never runs.
#include "support/dovecot.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace halvrin::app {
namespace {

using Json = nlohmann::json;

struct OfflineEndToEnd : ::testing::Test {
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::unique_ptr<test::Dovecot> dovecot;
    static inline std::unique_ptr<test::WebDriver> driver;
    static inline test::DovecotUser user;
    static inline Json account, secrets;

    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("halvrin-offline-e2e");
        setenv("XDG_DATA_HOME", home->path().c_str(), 1);
        dovecot = std::make_unique<test::Dovecot>(test::DovecotOptions{});
        user = dovecot->make_user("offline");
        account = {{"id", "acc-offline"},
                   {"email", user.email},
                   {"imap_host", "127.0.0.1"},
                   {"imap_port", dovecot->imap_port()},
                   {"smtp_host", "127.0.0.1"},
                   {"auth_method", "oauth2"},
                   {"server_ca_pem", dovecot->ca_pem()}};
        secrets = {{"oauth",
                    {{"access_token", user.token},
                     {"refresh_token", nullptr},
                     {"expires_at", 4102444800u},
                     {"email", user.email},
                     {"aliases", Json::array()},
                     {"issuer", "https://id.example.test"},
                     {"client_id", "halvrin"}}}};
        auto d = test::start_program(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv");
        ASSERT_TRUE(d.ok()) << d.error();
        driver = std::move(*d);
        auto opened = test::open_page(*driver, "halvrin://localhost/index.html");
        ASSERT_TRUE(opened.ok()) << opened.error();
    }

    static void TearDownTestSuite() {
        if (driver) {
            EXPECT_TRUE(driver->delete_session().ok());
        }
        driver.reset();
        dovecot.reset();
        home.reset();
    }

    static Json call(const std::string& command, Json args) {
        auto r = test::invoke(*driver, command, args);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : Json();
    }
    static Json value(const std::string& command, Json args) {
        auto r = call(command, std::move(args));
        EXPECT_EQ(r["ok"], true) << command << ": " << r.dump();
        return r["value"];
    }
};

std::string message(int i) {
    return fmt::format("From: s{0}@example.net\r\nTo: u@example.org\r\nSubject: Cached {0}\r\n\r\ncached body {0}\r\n", i);
}

TEST_F(OfflineEndToEnd, SyncReadChangeAndClearFromThePage) {
    for (int i = 1; i <= 3; ++i) dovecot->save_message(user.email, "INBOX", message(i));
    const Json id = account["id"];

    auto synced = value("mail_sync_folder", {{"account", account}, {"folder", "INBOX"}, {"secrets", secrets}});
    ASSERT_TRUE(synced.is_object()) << synced.dump();

    auto page = value("mail_cache_page",
                      {{"accountId", id}, {"folder", "INBOX"}, {"page", 0}, {"pageSize", 2}, {"secrets", secrets}});
    EXPECT_EQ(page["cached"], 3) << page.dump();
    ASSERT_EQ(page["items"].size(), 2u) << page.dump();
    EXPECT_EQ(page["items"][0]["subject"], "Cached 3");
    const Json uid = page["items"][0]["uid"];

    auto cached = value("mail_fetch_message_cached",
                        {{"account", account}, {"folder", "INBOX"}, {"uid", uid}, {"secrets", secrets}});
    EXPECT_TRUE(cached.contains("fromCache")) << cached.dump();
    EXPECT_NE(cached["body"].dump().find("cached body 3"), std::string::npos) << cached.dump();

    auto folders = value("mail_list_folders_cached", {{"account", account}, {"secrets", secrets}});
    EXPECT_EQ(folders["folders"][0]["name"], "INBOX") << folders.dump();

    // A flag change while the server is reachable is applied, not queued.
    Json op = {{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {uid}}, {"flags", {"\\Flagged"}}, {"add", true}};
    auto applied = value("mail_apply", {{"account", account}, {"op", op}, {"secrets", secrets}});
    EXPECT_EQ(applied["queued"], false) << applied.dump();
    EXPECT_EQ(applied["outbox"], Json({{"pending", 0}, {"failed", 0}})) << applied.dump();

    auto status = value("mail_outbox_status", {{"accountId", id}, {"secrets", secrets}});
    EXPECT_EQ(status["pending"], 0) << status.dump();
    EXPECT_EQ(status["items"], Json::array()) << status.dump();

    EXPECT_EQ(value("mail_cache_clear", {{"accountId", id}}), Json(nullptr));
    // After clearing, the cache holds nothing of the folder.
    auto empty = value("mail_cache_page",
                       {{"accountId", id}, {"folder", "INBOX"}, {"page", 0}, {"pageSize", 2}, {"secrets", secrets}});
    EXPECT_EQ(empty["cached"], 0) << empty.dump();
}

TEST_F(OfflineEndToEnd, ABadChangeIsRefusedWithTheReadersText) {
    struct Case {
        Json op;
        std::string text;
    };
    const Case cases[] = {
        {"flags", "invalid args `op` for command `mail_apply`: invalid type: string \"flags\", expected internally "
                  "tagged enum OutboxOp"},
        {{{"kind", "rename"}},
         "invalid args `op` for command `mail_apply`: unknown variant `rename`, expected one of `flags`, `move`, "
         "`copy`, `delete`, `send`"},
    };
    for (const auto& c : cases) {
        auto r = call("mail_apply", {{"account", account}, {"op", c.op}, {"secrets", secrets}});
        EXPECT_EQ(r, Json({{"ok", false}, {"value", c.text}})) << c.op.dump();
    }
    auto status = value("mail_outbox_status", {{"accountId", account["id"]}, {"secrets", secrets}});
    EXPECT_EQ(status["pending"], 0) << status.dump();
}

TEST_F(OfflineEndToEnd, TheOutboxEventReachesThePage) {
    auto listening = driver->execute_async(R"JS(
const done = arguments[0];
window.__outboxEvents = [];
window.__HALVRIN__.event.listen('mail-outbox', e => window.__outboxEvents.push(e.payload !== undefined ? e.payload : e))
  .then(() => done(true), e => done(String(e)));
)JS");
    ASSERT_TRUE(listening.ok()) << listening.error();
    ASSERT_EQ(*listening, true);

    // A retry of nothing still reports the counts, from the blocking pool.
    EXPECT_EQ(value("mail_outbox_retry", {{"accountId", account["id"]}, {"secrets", secrets}}),
              Json({{"pending", 0}, {"failed", 0}}));
    Json events;
    for (int i = 0; i < 100; ++i) {
        auto all = driver->execute("return window.__outboxEvents;");
        if (all.ok() && all->is_array() && !all->empty()) {
            events = *all;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(events.is_array()) << "no mail-outbox event";
    EXPECT_EQ(events[0], Json({{"accountId", "acc-offline"}, {"pending", 0}, {"failed", 0}, {"done", 0}}));
}

}  // namespace
}  // namespace halvrin::app
