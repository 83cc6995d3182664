// The offline store end to end: the real program started by WebKitWebDriver
// with "--automation", its page syncing a seeded Dovecot folder into the
// encrypted cache, reading pages and a message from it, changing a flag
// while the server is reachable, reading the outbox and clearing the cache;
// a change the reader refuses never runs. With the server out of reach (the
// account pointed at a closed port) changes wait in the outbox, mirrored in
// the cache, and reach the server in their order on a flush, the page seeing
// each step as `mail-outbox` events; the cache stays readable. Older
// messages join the cached folder on demand; a change the server refuses is
// given up and discarded from the page. A remote page reaches none of the
// offline commands.
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/https_server.hpp"
#include "support/mail_page.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace halvrin::app {
namespace {

using Json = nlohmann::json;

struct OfflineEndToEnd : ::testing::Test {
    static inline std::unique_ptr<test::Dovecot> dovecot;
    static inline std::unique_ptr<test::ProgramPage> page;
    static inline test::DovecotUser user;
    static inline Json account, secrets;

    static void SetUpTestSuite() {
        dovecot = std::make_unique<test::Dovecot>(test::DovecotOptions{});
        user = dovecot->make_user("offline");
        account = test::page_account(*dovecot, user, "acc-offline");
        secrets = test::page_secrets(user);
        auto p = test::ProgramPage::open(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv", "halvrin-offline-e2e");
        ASSERT_TRUE(p.ok()) << p.error();
        page = std::move(*p);
    }

    static void TearDownTestSuite() {
        page.reset();
        dovecot.reset();
    }

    static Json call(const std::string& command, const Json& args) { return page->call(command, args); }
    static Json value(const std::string& command, const Json& args) { return page->value(command, args); }

    // A user of its own with `n` seeded messages, as the account a page
    // sends (`id`); the same account with its server out of reach.
    struct Mailbox {
        test::DovecotUser user;
        Json account, unreachable, secrets;
        // The arguments `extra` with the secrets.
        Json with(Json extra) const {
            extra["secrets"] = secrets;
            return extra;
        }
    };
    static Mailbox mailbox(const std::string& id, int n);
    // The mail-outbox events of one account the page kept so far, waiting
    // for at least `n`.
    static Json outbox_events(const std::string& account_id, std::size_t n) {
        Json mine = Json::array();
        for (int i = 0; i < 100 && mine.size() < n; ++i) {
            mine = Json::array();
            for (const auto& e : page->events("mail-outbox")) {
                if (e.is_object() && e["accountId"] == account_id) mine.push_back(e);
            }
            if (mine.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return mine;
    }
    // doveadm's view of a mailbox: "uid=1\nuid=4\n", "flags=…" lines.
    static std::string server(const test::DovecotUser& u, const std::string& what, const std::string& mailbox) {
        return dovecot->doveadm({"-f", "flow", "fetch", "-u", u.email, what, "mailbox", mailbox, "all"});
    }
};

std::string message(int i) {
    return fmt::format("From: s{0}@example.net\r\nTo: u@example.org\r\nSubject: Cached {0}\r\n\r\ncached body {0}\r\n", i);
}

OfflineEndToEnd::Mailbox OfflineEndToEnd::mailbox(const std::string& id, int n) {
    Mailbox m;
    m.user = dovecot->make_user(id);
    for (int i = 1; i <= n; ++i) dovecot->save_message(m.user.email, "INBOX", message(i));
    m.account = test::page_account(*dovecot, m.user, id);
    m.unreachable = m.account;
    m.unreachable["imap_port"] = test::closed_port();
    m.secrets = test::page_secrets(m.user);
    return m;
}

// The UIDs of a cached page, in its order.
std::vector<std::uint32_t> uids_of(const Json& page) {
    std::vector<std::uint32_t> out;
    for (const auto& item : page["items"]) out.push_back(item["uid"].get<std::uint32_t>());
    return out;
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
    auto listening = page->listen("mail-outbox");
    ASSERT_TRUE(listening.ok()) << listening.error();

    // A retry of nothing still reports the counts, from the blocking pool.
    EXPECT_EQ(value("mail_outbox_retry", {{"accountId", account["id"]}, {"secrets", secrets}}),
              Json({{"pending", 0}, {"failed", 0}}));
    const Json events = outbox_events("acc-offline", 1);
    ASSERT_FALSE(events.empty()) << "no mail-outbox event";
    EXPECT_EQ(events[0], Json({{"accountId", "acc-offline"}, {"pending", 0}, {"failed", 0}, {"done", 0}}));
}

TEST_F(OfflineEndToEnd, ChangesMadeOfflineWaitAndReachTheServerInOrder) {
    ASSERT_TRUE(page->listen("mail-outbox").ok());
    const auto m = mailbox("acc-queue", 4);
    const std::string id = "acc-queue";
    auto cached_inbox = [&] {
        return value("mail_cache_page", m.with({{"accountId", id}, {"folder", "INBOX"}, {"page", 0}, {"pageSize", 10}}));
    };

    ASSERT_TRUE(value("mail_sync_folder", m.with({{"account", m.account}, {"folder", "INBOX"}})).is_object());
    // A body and the folder list read while the server is there stay
    // readable without it.
    auto online_body = value("mail_fetch_message_cached", m.with({{"account", m.account}, {"folder", "INBOX"}, {"uid", 4}}));
    EXPECT_EQ(online_body["fromCache"], false) << online_body.dump();
    auto online_folders = value("mail_list_folders_cached", m.with({{"account", m.account}}));
    EXPECT_EQ(online_folders["fromCache"], false) << online_folders.dump();

    // The server is out of reach: each change is queued behind the ones
    // before it and mirrored into the cache.
    const Json changes[] = {
        {{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {1}}, {"flags", {"flagged"}}, {"add", true}},
        {{"kind", "move"}, {"src", "INBOX"}, {"dst", "Archive"}, {"uids", {2}}},
        {{"kind", "delete"}, {"folder", "INBOX"}, {"uids", {3}}, {"permanent", false}},
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        auto r = value("mail_apply", m.with({{"account", m.unreachable}, {"op", changes[i]}}));
        EXPECT_EQ(r, Json({{"queued", true},
                           {"affected", 1},
                           {"newUids", Json::array()},
                           {"messageId", nullptr},
                           {"sentUid", nullptr},
                           {"sentFolder", nullptr},
                           {"outbox", {{"pending", i + 1}, {"failed", 0}}}}))
            << changes[i].dump();
    }
    auto status = value("mail_outbox_status", m.with({{"accountId", id}}));
    ASSERT_EQ(status["items"].size(), 3u) << status.dump();
    std::vector<std::string> kinds;
    for (const auto& item : status["items"]) {
        kinds.push_back(item["kind"]);
        EXPECT_EQ(item["state"], "pending");
        EXPECT_EQ(item["count"], 1);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"flags", "move", "delete"}));
    EXPECT_EQ(status["items"][1]["target"], "Archive");

    // The cache shows the changes; it and the message read before answer
    // without the server.
    auto mirrored = cached_inbox();
    EXPECT_EQ(uids_of(mirrored), (std::vector<std::uint32_t>{4, 1})) << mirrored.dump();
    EXPECT_EQ(mirrored["items"][1]["flagged"], true) << mirrored.dump();
    auto offline_body =
        value("mail_fetch_message_cached", m.with({{"account", m.unreachable}, {"folder", "INBOX"}, {"uid", 4}}));
    EXPECT_EQ(offline_body["fromCache"], true) << offline_body.dump();
    EXPECT_EQ(offline_body["body"], online_body["body"]);
    auto folders = value("mail_list_folders_cached", m.with({{"account", m.unreachable}}));
    EXPECT_EQ(folders["fromCache"], true) << folders.dump();
    EXPECT_EQ(folders["folders"], online_folders["folders"]);
    // A message never read is not there without the server.
    auto never_read = call("mail_fetch_message_cached", m.with({{"account", m.unreachable}, {"folder", "INBOX"}, {"uid", 1}}));
    EXPECT_EQ(never_read["ok"], false) << never_read.dump();
    EXPECT_TRUE(never_read["value"].get<std::string>().starts_with("tcp connect 127.0.0.1:")) << never_read.dump();
    // Nothing reached the server yet.
    EXPECT_EQ(server(m.user, "uid", "INBOX"), "uid=1\nuid=2\nuid=3\nuid=4\n");

    // Still out of reach: the flush stops at the first change.
    auto stopped = call("mail_outbox_flush", m.with({{"account", m.unreachable}}));
    EXPECT_EQ(stopped["value"]["stopped"], "offline") << stopped.dump();
    EXPECT_EQ(stopped["value"]["pending"], 3) << stopped.dump();
    // A sync sends the waiting changes first: it fails with the text that
    // stopped them, and they stay queued.
    auto sync_down = call("mail_sync_folder", m.with({{"account", m.unreachable}, {"folder", "INBOX"}}));
    EXPECT_EQ(sync_down["ok"], false) << sync_down.dump();
    EXPECT_TRUE(sync_down["value"].get<std::string>().starts_with("tcp connect 127.0.0.1:")) << sync_down.dump();

    // Back: the three in their order (the flag before the move).
    EXPECT_EQ(value("mail_outbox_flush", m.with({{"account", m.account}})),
              Json({{"done", 3}, {"failed", 0}, {"pending", 0}, {"failedTotal", 0}, {"stopped", nullptr}}));
    const Json events = outbox_events(id, 6);
    EXPECT_EQ(events, Json::parse(R"([
        {"accountId":"acc-queue","pending":1,"failed":0,"done":0},
        {"accountId":"acc-queue","pending":2,"failed":0,"done":0},
        {"accountId":"acc-queue","pending":3,"failed":0,"done":0},
        {"accountId":"acc-queue","pending":3,"failed":0,"done":0},
        {"accountId":"acc-queue","pending":3,"failed":0,"done":0},
        {"accountId":"acc-queue","pending":0,"failed":0,"done":3}])"));
    EXPECT_EQ(server(m.user, "uid", "INBOX"), "uid=1\nuid=4\n");
    EXPECT_NE(server(m.user, "flags", "INBOX").find("\\Flagged"), std::string::npos);
    EXPECT_EQ(server(m.user, "uid", "Archive"), "uid=1\n");
    EXPECT_EQ(server(m.user, "uid", "Trash"), "uid=1\n");
    EXPECT_EQ(value("mail_outbox_status", m.with({{"accountId", id}}))["items"], Json::array());
}

TEST_F(OfflineEndToEnd, OlderMessagesJoinTheCachedFolder) {
    const auto m = mailbox("acc-older", 5);
    auto cached = [&] {
        return uids_of(
            value("mail_cache_page", m.with({{"accountId", "acc-older"}, {"folder", "INBOX"}, {"page", 0}, {"pageSize", 10}})));
    };
    auto first = value("mail_sync_folder", m.with({{"account", m.account}, {"folder", "INBOX"}, {"limit", 2}}));
    EXPECT_EQ(first["cached"], 2) << first.dump();
    EXPECT_EQ(cached(), (std::vector<std::uint32_t>{5, 4}));
    auto older = value("mail_sync_older", m.with({{"account", m.account}, {"folder", "INBOX"}, {"limit", 2}}));
    EXPECT_EQ(older["added"], 2) << older.dump();
    EXPECT_EQ(cached(), (std::vector<std::uint32_t>{5, 4, 3, 2}));
    auto rest = value("mail_sync_older", m.with({{"account", m.account}, {"folder", "INBOX"}, {"limit", 2}}));
    EXPECT_EQ(rest["added"], 1) << rest.dump();
    EXPECT_EQ(cached(), (std::vector<std::uint32_t>{5, 4, 3, 2, 1}));
    // Nothing older is left.
    auto none = value("mail_sync_older", m.with({{"account", m.account}, {"folder", "INBOX"}, {"limit", 2}}));
    EXPECT_EQ(none["added"], 0) << none.dump();
}

TEST_F(OfflineEndToEnd, AChangeTheServerRefusesIsGivenUpAndDiscarded) {
    ASSERT_TRUE(page->listen("mail-outbox").ok());
    const auto m = mailbox("acc-refused", 2);
    const std::string id = "acc-refused";
    ASSERT_TRUE(value("mail_sync_folder", m.with({{"account", m.account}, {"folder", "INBOX"}})).is_object());
    const Json to_nowhere = {{"kind", "move"}, {"src", "INBOX"}, {"dst", "No Such Folder"}, {"uids", {1}}};
    EXPECT_EQ(value("mail_apply", m.with({{"account", m.unreachable}, {"op", to_nowhere}}))["queued"], true);

    auto flushed = value("mail_outbox_flush", m.with({{"account", m.account}}));
    EXPECT_EQ(flushed, Json({{"done", 0}, {"failed", 1}, {"pending", 0}, {"failedTotal", 1}, {"stopped", nullptr}}));
    auto status = value("mail_outbox_status", m.with({{"accountId", id}}));
    ASSERT_EQ(status["items"].size(), 1u) << status.dump();
    const Json item = status["items"][0];
    EXPECT_EQ(item["state"], "failed");
    EXPECT_EQ(item["attempts"], 1);
    EXPECT_TRUE(item["error"].get<std::string>().starts_with("UID MOVE failed: ")) << item.dump();

    // Not failed, or no such item: nothing changes.
    EXPECT_EQ(value("mail_outbox_discard", m.with({{"accountId", id}, {"id", item["id"].get<std::int64_t>() + 1}})),
              Json({{"pending", 0}, {"failed", 1}}));
    EXPECT_EQ(value("mail_outbox_discard", m.with({{"accountId", id}, {"id", item["id"]}})),
              Json({{"pending", 0}, {"failed", 0}}));
    EXPECT_EQ(value("mail_outbox_status", m.with({{"accountId", id}}))["items"], Json::array());
    EXPECT_EQ(outbox_events(id, 4), Json::parse(R"([
        {"accountId":"acc-refused","pending":1,"failed":0,"done":0},
        {"accountId":"acc-refused","pending":0,"failed":1,"done":0},
        {"accountId":"acc-refused","pending":0,"failed":1,"done":0},
        {"accountId":"acc-refused","pending":0,"failed":0,"done":0}])"));
    // The message never left the server's INBOX; the next sync puts it
    // back into the cached folder the queued move had taken it from.
    EXPECT_EQ(server(m.user, "uid", "INBOX"), "uid=1\nuid=2\n");
    ASSERT_TRUE(value("mail_sync_folder", m.with({{"account", m.account}, {"folder", "INBOX"}})).is_object());
    EXPECT_EQ(uids_of(value("mail_cache_page",
                            m.with({{"accountId", id}, {"folder", "INBOX"}, {"page", 0}, {"pageSize", 10}}))),
              (std::vector<std::uint32_t>{2, 1}));
}

// Changes queued from a page that try to smuggle protocol lines, or name
// UIDs the server refuses: each is given up on its own with its reason,
// the harmless one goes through, and the server is as it was.
TEST_F(OfflineEndToEnd, HostileQueuedChangesAreGivenUpAloneAndHarmNothing) {
    const auto m = mailbox("acc-hostile", 2);
    ASSERT_TRUE(value("mail_sync_folder", m.with({{"account", m.account}, {"folder", "INBOX"}})).is_object());
    const std::string folders_before = dovecot->doveadm({"mailbox", "list", "-u", m.user.email});
    struct Case {
        Json op;
        std::string error;  // the item's reason, or how it begins ("…" at its end); empty: done
    };
    const Case cases[] = {
        {{{"kind", "move"}, {"src", "INBOX"}, {"dst", "Archive\r\nX1 DELETE INBOX"}, {"uids", {1}}},
         "invalid character in IMAP string"},
        {{{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {1}}, {"flags", {"\\Seen) X2 LOGOUT ("}}, {"add", true}},
         "invalid flag name \"\\\\Seen) X2 LOGOUT (\""},  // the name as a quoted string
        {{{"kind", "copy"}, {"src", "INBOX\" X3 DELETE \"Archive"}, {"dst", "Archive"}, {"uids", {1}}},
         "SELECT INBOX\" X3 DELETE \"Archive failed: NO …"},
        {{{"kind", "delete"}, {"folder", "INBOX"}, {"uids", Json::array()}, {"permanent", true}}, ""},
        {{{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {0, 4294967295u}}, {"flags", {"seen"}}, {"add", true}},
         "UID STORE failed: BAD …"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value("mail_apply", m.with({{"account", m.unreachable}, {"op", c.op}}))["queued"], true) << c.op.dump();
    }
    EXPECT_EQ(value("mail_outbox_flush", m.with({{"account", m.account}})),
              Json({{"done", 1}, {"failed", 4}, {"pending", 0}, {"failedTotal", 4}, {"stopped", nullptr}}));
    auto status = value("mail_outbox_status", m.with({{"accountId", "acc-hostile"}}));
    std::vector<Json> items(status["items"].begin(), status["items"].end());
    ASSERT_EQ(items.size(), 4u) << status.dump();
    std::size_t next = 0;
    for (const auto& c : cases) {
        if (c.error.empty()) continue;
        const Json& item = items[next++];
        EXPECT_EQ(item["state"], "failed") << item.dump();
        const std::string error = item["error"].get<std::string>();
        if (c.error.ends_with("…")) {
            const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
            EXPECT_TRUE(error.starts_with(start)) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_EQ(server(m.user, "uid", "INBOX"), "uid=1\nuid=2\n");
    EXPECT_EQ(server(m.user, "flags", "INBOX"), "flags=\nflags=\n");
    EXPECT_EQ(dovecot->doveadm({"mailbox", "list", "-u", m.user.email}), folders_before);
    EXPECT_EQ(server(m.user, "uid", "Archive"), "");
}

// The page sees each record's members in the order the core wrote them
// (Object.keys), for command answers and events alike.
TEST_F(OfflineEndToEnd, AnswersAndEventsKeepTheOrderTheRecordsWereWrittenIn) {
    const auto m = mailbox("acc-order", 2);
    const std::string id = "acc-order";
    ASSERT_TRUE(page->listen("mail-outbox").ok());
    ASSERT_TRUE(page->listen("mail-new").ok());
    using Keys = std::vector<std::string>;
    // The answer's member names as the page has them, and those of its
    // member `inner` (when given).
    auto answer_keys = [](const std::string& command, const Json& args, const std::string& inner) {
        auto r = page->driver().execute_async(R"JS(
const [name, args, inner, done] = arguments;
window.__HALVRIN__.core.invoke(name, args).then(
  v => done({keys: Object.keys(v), inner: inner ? Object.keys(v[inner]) : []}), e => done({error: String(e)}));
)JS",
                                              {command, args, inner});
        EXPECT_TRUE(r.ok() && !r->contains("error")) << command << ": " << (r.ok() ? r->dump() : r.error());
        return r.ok() && !r->contains("error") ? std::pair<Keys, Keys>((*r)["keys"], (*r)["inner"]) : std::pair<Keys, Keys>();
    };
    // The member names of the first payload of `event` for this account.
    auto event_keys = [&](const std::string& event) -> Keys {
        for (int i = 0; i < 100; ++i) {
            auto r = page->driver().execute(R"JS(
const [name, id] = arguments;
const found = ((window.__kept || {})[name] || []).find(p => p && p.accountId === id);
return found ? Object.keys(found) : null;
)JS",
                                            {event, id});
            if (r.ok() && r->is_array()) return *r;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "no " << event << " event for " << id;
        return {};
    };

    auto [synced, state] = answer_keys("mail_sync_folder", m.with({{"account", m.account}, {"folder", "INBOX"}}), "state");
    EXPECT_EQ(synced, (Keys{"folder", "added", "updated", "removed", "full", "mode", "cached", "state"}));
    EXPECT_EQ(state, (Keys{"uidvalidity", "uidnext", "highestmodseq", "lowerUid", "complete", "serverTotal", "unseen",
                           "syncedAt"}));

    const Json op = {{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {1}}, {"flags", {"flagged"}}, {"add", true}};
    auto [applied, counts] = answer_keys("mail_apply", m.with({{"account", m.unreachable}, {"op", op}}), "outbox");
    EXPECT_EQ(applied, (Keys{"queued", "affected", "newUids", "messageId", "sentUid", "sentFolder", "outbox"}));
    EXPECT_EQ(counts, (Keys{"pending", "failed"}));
    EXPECT_EQ(event_keys("mail-outbox"), (Keys{"accountId", "pending", "failed", "done"}));

    EXPECT_EQ(value("mail_idle_start", m.with({{"account", m.account}, {"folder", "INBOX"}})), nullptr);
    EXPECT_EQ(event_keys("mail-new"), (Keys{"accountId", "type", "folderId", "uids", "count"}));
    EXPECT_EQ(value("mail_idle_stop", {{"accountId", id}}), nullptr);
}

// Last: it leaves the app's page for a remote one.
TEST_F(OfflineEndToEnd, ARemotePageReachesNoOfflineCommand) {
    test::HttpsServer site(test::HttpsServer::Options{.tls = false});
    site.on("GET", "/remote.html", test::HttpReply::html(200, "<html><body>remote</body></html>"));
    const auto m = mailbox("acc-remote", 1);
    const Json op = {{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {1}}, {"flags", {"seen"}}, {"add", true}};
    const Json with_account = {{"account", m.account}, {"secrets", m.secrets}};
    const Json with_id = {{"accountId", "acc-remote"}, {"secrets", m.secrets}};
    const std::pair<std::string, Json> calls[] = {
        {"mail_list_folders_cached", with_account},
        {"mail_fetch_message_cached", {{"account", m.account}, {"folder", "INBOX"}, {"uid", 1}, {"secrets", m.secrets}}},
        {"mail_sync_folder", {{"account", m.account}, {"folder", "INBOX"}, {"secrets", m.secrets}}},
        {"mail_sync_older", {{"account", m.account}, {"folder", "INBOX"}, {"secrets", m.secrets}}},
        {"mail_apply", {{"account", m.account}, {"op", op}, {"secrets", m.secrets}}},
        {"mail_outbox_flush", with_account},
        {"mail_outbox_status", with_id},
        {"mail_outbox_retry", with_id},
        {"mail_outbox_discard", with_id},
        {"mail_cache_page", {{"accountId", "acc-remote"}, {"folder", "INBOX"}, {"page", 0}, {"pageSize", 5},
                             {"secrets", m.secrets}}},
        {"mail_cache_clear", {{"accountId", "acc-remote"}}},
    };
    auto opened = test::open_page(page->driver(), site.url("/remote.html"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    for (const auto& [name, args] : calls) {
        EXPECT_EQ(call(name, args), Json({{"ok", false}, {"value", "Command " + name + " not allowed by ACL"}})) << name;
    }
    // Nothing reached the server: the flag is not set.
    EXPECT_EQ(server(m.user, "flags", "INBOX").find("\\Seen"), std::string::npos);
    ASSERT_TRUE(test::open_page(page->driver(), "halvrin://localhost/index.html").ok());
}

}  // namespace
}  // namespace halvrin::app
