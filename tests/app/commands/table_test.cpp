// The program's command table as the pages meet it: every row's name, mode,
// argument keys and supplied values; the answer of a command whose subsystem
// is not built; the refusal texts of argument reading; the supplied values;
// and what does not build.
#include "app/commands/commands.hpp"
#include "app/shell/fake_app.hpp"
#include "support/reply.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace halvrin::app::commands {
namespace {

using nlohmann::json;
using test::Reply;
using test::request;

fw::Caller local_main() {
    fw::Caller c;
    c.window = "main";
    c.webview = "main";
    c.url = "halvrin://localhost/index.html";
    c.local = true;
    return c;
}

// Calls a command and waits for its answer.
std::pair<bool, json> call(const Commands& c, std::string name, json args, fw::Caller caller = local_main()) {
    Reply r;
    auto req = request(std::move(name), std::move(args), std::move(caller));
    if (!c.invoke_handler(req, r.responder())) return {false, "not handled"};
    EXPECT_TRUE(r.wait()) << req.command;
    return r.get();
}

// A stand-in for the state of a subsystem that is not built yet: the
// commands that take it answer before they would look at it.
template <class T>
std::shared_ptr<T> stand_in() {
    static int token;
    return std::shared_ptr<T>(std::shared_ptr<int>(), reinterpret_cast<T*>(&token));
}

// The table as the pages are written against it: name, mode, arguments in reading
// order ("key:kind", "key?:kind" for an optional one), supplied values.
struct Row {
    const char* name;
    const char* mode;
    const char* args;
    const char* supplied;
};
const Row kRows[] = {
        {"check_server", "async", "url:string", ""},
        {"check_url", "async", "url:string", ""},
        {"open_hub_window", "async", "", "app"},
        {"focus_main_window", "async", "", "app"},
        {"open_app_window", "async", "baseDomain:string host:string title:string", "app"},
        {"open_secure_browser", "async", "baseDomain:string url?:string", "app"},
        {"default_base_domain", "sync", "", ""},
        {"tray_device_status", "sync", "level:string tooltip:string menu:string", "app"},
        {"get_credentials", "sync", "username:string", ""},
        {"store_credentials", "sync", "serverUrl:string username:string token:string", ""},
        {"delete_credentials", "sync", "username:string", ""},
        {"get_system_info", "sync", "", ""},
        {"chat_vault_get", "sync", "name:string", "app window"},
        {"chat_vault_set", "sync", "name:string value:string", "app window"},
        {"chat_vault_delete", "sync", "name:string", "app window"},
        {"open_chat_window", "async", "baseDomain:string tenant?:string", "app"},
        {"mail_oauth_start", "async", "accountId:string issuer:string clientId:string loginHint?:string", "app MailState"},
        {"mail_oauth_complete", "async", "callbackUrl:string", "MailState"},
        {"mail_provision_cert_start", "async", "portalUrl:string accountId:string email:string", ""},
        {"mail_provision_cert_poll", "async", "portalUrl:string accountId:string deviceCode:string", ""},
        {"dav_request", "async", "account:AccountConfig secrets?:MailSecrets req:DavRequest", ""},
        {"directory_request", "async", "account:AccountConfig secrets?:MailSecrets", ""},
        {"mail_test_connection", "async", "account:AccountConfig secrets?:MailSecrets", ""},
        {"mail_list_folders", "async", "account:AccountConfig secrets?:MailSecrets", ""},
        {"mail_list_messages", "async", "account:AccountConfig folder:string page:u32 pageSize:u32 secrets?:MailSecrets", ""},
        {"mail_fetch_message", "async", "account:AccountConfig folder:string uid:u32 secrets?:MailSecrets", ""},
        {"mail_fetch_attachment", "async", "account:AccountConfig folder:string uid:u32 index?:u64 partId?:string contentId?:string secrets?:MailSecrets", ""},
        {"mail_fetch_raw", "async", "account:AccountConfig folder:string uid:u32 secrets?:MailSecrets", ""},
        {"mail_search", "async", "account:AccountConfig query:SearchQuery limit?:u32 secrets?:MailSecrets", ""},
        {"mail_set_flag", "async", "account:AccountConfig folder:string uid:u32 flag:string add:boolean secrets?:MailSecrets", ""},
        {"mail_store_flags", "async", "account:AccountConfig folder:string uids:list of u32 flags:list of strings add:boolean secrets?:MailSecrets", ""},
        {"mail_move_message", "async", "account:AccountConfig src:string dst:string uid:u32 secrets?:MailSecrets", ""},
        {"mail_move_messages", "async", "account:AccountConfig src:string dst:string uids:list of u32 secrets?:MailSecrets", ""},
        {"mail_copy_messages", "async", "account:AccountConfig src:string dst:string uids:list of u32 secrets?:MailSecrets", ""},
        {"mail_delete_messages", "async", "account:AccountConfig folder:string uids:list of u32 permanent?:boolean secrets?:MailSecrets", ""},
        {"mail_expunge", "async", "account:AccountConfig folder:string secrets?:MailSecrets", ""},
        {"mail_append", "async", "account:AccountConfig folder:string rawBase64:string flags?:list of strings secrets?:MailSecrets", ""},
        {"mail_folder_create", "async", "account:AccountConfig name:string secrets?:MailSecrets", ""},
        {"mail_folder_rename", "async", "account:AccountConfig from:string to:string secrets?:MailSecrets", ""},
        {"mail_folder_delete", "async", "account:AccountConfig name:string secrets?:MailSecrets", ""},
        {"mail_folder_status", "async", "account:AccountConfig folder:string secrets?:MailSecrets", ""},
        {"mail_send_message", "async", "account:AccountConfig message:OutgoingMessage replyToRef?:ReplyRef draftUid?:u32 draftFolder?:string skipSent?:boolean secrets?:MailSecrets", ""},
        {"mail_aliases", "async", "account:AccountConfig secrets?:MailSecrets", ""},
        {"mail_logout", "async", "accountId:string", "MailState"},
        {"mail_idle_start", "async", "account:AccountConfig folder?:string secrets?:MailSecrets", "app MailState"},
        {"mail_idle_stop", "async", "accountId:string", "MailState"},
        {"mail_list_folders_cached", "async", "account:AccountConfig secrets?:MailSecrets", "CacheLocks"},
        {"mail_fetch_message_cached", "async", "account:AccountConfig folder:string uid:u32 secrets?:MailSecrets", "CacheLocks"},
        {"mail_sync_folder", "async", "account:AccountConfig folder:string limit?:u32 secrets?:MailSecrets", "app CacheLocks"},
        {"mail_sync_older", "async", "account:AccountConfig folder:string limit?:u32 secrets?:MailSecrets", "app CacheLocks"},
        {"mail_apply", "async", "account:AccountConfig op:OutboxOp secrets?:MailSecrets", "app CacheLocks"},
        {"mail_outbox_flush", "async", "account:AccountConfig secrets?:MailSecrets", "app CacheLocks"},
        {"mail_outbox_status", "async", "accountId:string secrets?:MailSecrets", "app CacheLocks"},
        {"mail_outbox_retry", "async", "accountId:string id?:i64 secrets?:MailSecrets", "app CacheLocks"},
        {"mail_outbox_discard", "async", "accountId:string id?:i64 secrets?:MailSecrets", "app CacheLocks"},
        {"mail_cache_page", "async", "accountId:string folder:string page:u32 pageSize:u32 secrets?:MailSecrets", "CacheLocks"},
        {"mail_cache_clear", "async", "accountId:string", "CacheLocks"},
        {"enroll_device_start", "async", "portalUrl:string deviceName:string", "app"},
        {"enroll_device_poll", "async", "portalUrl:string deviceCode:string", "app"},
        {"device_status", "async", "", ""},
        {"vpn_status", "deferred", "", "app VpnManager"},
        {"vpn_connect", "deferred", "exitNode:boolean preferProxy:boolean", "app VpnManager"},
        {"vpn_disconnect", "deferred", "", "app VpnManager"},
        {"vpn_set_exit_node", "deferred", "enabled:boolean", "app VpnManager"},
};

std::string args_text(const std::vector<fw::ipc::ArgInfo>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += std::string(a.key) + (a.optional ? "?" : "") + ":" + std::string(a.kind);
    }
    return out;
}

std::string words(const std::vector<std::string_view>& list) {
    std::string out;
    for (auto w : list) out += (out.empty() ? "" : " ") + std::string(w);
    return out;
}

TEST(CommandTable, EveryRowHasItsDocumentedKeys) {
    Commands commands;
    const auto table = commands.table();
    ASSERT_EQ(table.size(), std::size(kRows));
    std::set<std::string> names, sync, deferred;
    const auto mode_name = [](fw::ipc::Mode m) {
        return m == fw::ipc::Mode::sync ? "sync" : m == fw::ipc::Mode::async ? "async" : "deferred";
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& got = table[i];
        const auto& want = kRows[i];
        EXPECT_EQ(got.name, want.name) << i;
        EXPECT_EQ(mode_name(got.mode), std::string(want.mode)) << want.name;
        EXPECT_EQ(args_text(got.args), want.args) << want.name;
        EXPECT_EQ(words(got.supplied), want.supplied) << want.name;
        names.insert(got.name);
        if (got.mode == fw::ipc::Mode::sync) sync.insert(got.name);
        if (got.mode == fw::ipc::Mode::deferred) deferred.insert(got.name);
    }
    EXPECT_EQ(names.size(), 64u);
    EXPECT_EQ(sync, (std::set<std::string>{"default_base_domain", "tray_device_status", "get_credentials",
                                           "store_credentials", "delete_credentials", "get_system_info",
                                           "chat_vault_get", "chat_vault_set", "chat_vault_delete"}));
    // The VPN commands wait for the mesh programs off the main thread.
    EXPECT_EQ(deferred, (std::set<std::string>{"vpn_status", "vpn_connect", "vpn_disconnect", "vpn_set_exit_node"}));
}

// A handler is registered by the command's name; a name outside the table, a
// handler of the other mode or one that does not take the row's supplied
// values and arguments does not build.
template <fw::ipc::Name N, class F>
concept Registrable = requires(Commands& c, F f) { c.template on<N>(f); };
using SyncNoArgs = Result<json> (*)(const NoArgs&);
using AsyncNoArgs = rt::Task<Result<json>> (*)(NoArgs);
static_assert(Registrable<"get_system_info", SyncNoArgs>);
static_assert(!Registrable<"get_sytem_info", SyncNoArgs>);
static_assert(!Registrable<"get_system_info ", SyncNoArgs>);
static_assert(!Registrable<"get_system_info", AsyncNoArgs>);
static_assert(Registrable<"device_status", AsyncNoArgs>);
static_assert(!Registrable<"chat_vault_get", Result<json> (*)(const VaultNameArgs&)>);
static_assert(Registrable<"chat_vault_get", Result<json> (*)(App&, const Window&, const VaultNameArgs&)>);
static_assert(!Registrable<"chat_vault_get", Result<json> (*)(App&, const Window&, const VaultSetArgs&)>);

// A valid value of each argument kind.
json valid_value(std::string_view kind) {
    static const std::map<std::string_view, json> values = {
        {"string", "s"},
        {"boolean", true},
        {"u32", 1},
        {"u64", 1},
        {"i64", 1},
        {"list of u32", {1, 2}},
        {"list of strings", {"a"}},
        {"AccountConfig",
         {{"id", "a1"},
          {"email", "u@example.org"},
          {"imap_host", "imap.example.org"},
          {"smtp_host", "smtp.example.org"},
          {"auth_method", "oauth2"}}},
        {"OutgoingMessage", {{"to", {"a@example.org"}}, {"subject", "Hi"}}},
        {"ReplyRef", {{"folder", "INBOX"}, {"uid", 3}}},
        {"DavRequest", {{"method", "GET"}, {"path", "/"}}},
        {"OutboxOp", {{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {1}}, {"flags", {"\\Seen"}}, {"add", true}}},
    };
    auto it = values.find(kind);
    return it == values.end() ? json::object() : it->second;  // MailSecrets, SearchQuery
}

json valid_payload(const fw::ipc::CommandInfo& c) {
    json p = json::object();
    for (const auto& a : c.args) p[std::string(a.key)] = valid_value(a.kind);
    return p;
}

struct WithSources : ::testing::Test {
    app::shell::test::FakeApp app;
    Commands commands;
    void SetUp() override { commands.set_sources({&app, &app.store}); }
    void manage_stand_ins() {
        app.store.manage(stand_in<mail::MailState>());
        app.store.manage(stand_in<mail::OAuthPending>());
        app.store.manage(stand_in<device::vpn::VpnManager>());
        app.store.manage(stand_in<mail::cache::CacheLocks>());
    }
};

TEST_F(WithSources, EveryCommandIsAnsweredOnceUntilItsSubsystemRegisters) {
    manage_stand_ins();
    for (const auto& c : commands.table()) {
        Reply r;
        auto req = request(c.name, valid_payload(c), local_main());
        ASSERT_TRUE(commands.invoke_handler(req, r.responder()));
        // Synchronous commands answer before the dispatcher returns.
        if (c.mode == fw::ipc::Mode::sync) {
            EXPECT_EQ(r.answers(), 1) << c.name;
        }
        ASSERT_TRUE(r.wait()) << c.name;
        EXPECT_EQ(r.get(), std::pair(false, json(not_available_text(c.name))));
    }
    EXPECT_EQ(not_available_text("mail_list_messages"), "mail_list_messages: noch nicht verfügbar");
}

TEST_F(WithSources, NamesOutsideTheTableAreNotHandled) {
    for (auto name : {"Mail_list_messages", "mail_list_messages ", "MAIL_LIST_MESSAGES", "", "plugin:local-actions|status",
                      "get_system_info\n"}) {
        Reply r;
        auto responder = r.responder();  // the framework keeps it to answer "not found"
        auto req = request(name, json::object(), local_main());
        EXPECT_FALSE(commands.invoke_handler(req, responder)) << name;
        EXPECT_EQ(r.answers(), 0);
        EXPECT_EQ(req.command, name);
    }
}

// What a handler was given, as JSON: the values it can show, a word for the
// records.
json shown(const std::string& v) { return v; }
json shown(bool v) { return v; }
json shown(std::uint32_t v) { return v; }
json shown(std::uint64_t v) { return v; }
json shown(std::int64_t v) { return v; }
json shown(const std::vector<std::uint32_t>& v) { return v; }
json shown(const std::vector<std::string>& v) { return v; }
json shown(const mail::AccountConfig& v) { return v.id; }
json shown(const mail::MailSecrets&) { return "secrets"; }
json shown(const mail::SearchQuery&) { return "bound"; }
json shown(const mail::DavRequest& r) {
    json headers = json::array();
    for (const auto& [name, value] : r.headers) headers.push_back(json::array({name, value}));
    return {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body ? json(*r.body) : json()}};
}
json shown(const mail::outbox::OutboxOp& op) { return std::string(mail::outbox::outbox_op_kind(op)); }

template <class Args>
json echo(const Args& args) {
    json out = json::object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& v = args.*(f.member);
                    if constexpr (fw::ipc::detail::Optional<std::remove_cvref_t<decltype(v)>>::value) {
                        if (v) out[std::string(f.key)] = shown(*v);
                    } else {
                        out[std::string(f.key)] = shown(v);
                    }
                }(),
                ...);
        },
        Args::fields);
    return out;
}

template <class... T>
const auto& last(const T&... xs) {
    return std::get<sizeof...(T) - 1>(std::forward_as_tuple(xs...));
}

rt::Task<Result<json>> ready(Result<json> r) { co_return r; }

// Handlers that answer with what they were given.
auto echo_sync = [](auto&&... xs) -> Result<json> { return echo(last(xs...)); };
auto echo_async = [](auto&&... xs) { return ready(echo(last(xs...))); };
// A deferred one: the arguments come last but one, the responder last.
auto echo_deferred = [](auto&&... xs) {
    const auto all = std::forward_as_tuple(xs...);
    std::get<sizeof...(xs) - 1>(all).resolve(echo(std::get<sizeof...(xs) - 2>(all)));
};

TEST_F(WithSources, ArgumentBindingTexts) {
    manage_stand_ins();
    for (auto s : {commands.on<"vpn_connect">(echo_deferred), commands.on<"tray_device_status">(echo_sync),
                   commands.on<"get_credentials">(echo_sync), commands.on<"mail_list_messages">(echo_async),
                   commands.on<"mail_fetch_attachment">(echo_async), commands.on<"mail_outbox_retry">(echo_async),
                   commands.on<"mail_store_flags">(echo_async), commands.on<"open_secure_browser">(echo_async),
                   commands.on<"mail_search">(echo_async), commands.on<"mail_apply">(echo_async),
                   commands.on<"dav_request">(echo_async),
                   commands.on<"get_system_info">(echo_sync)}) {
        ASSERT_TRUE(s) << s.error();
    }

    const json acc = valid_value("AccountConfig");
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        const char* command;
        json args;
        bool ok;
        json want;  // the rejection text, or the echoed arguments
    };
    std::vector<Case> cases = {
        {"missing u32", "mail_list_messages", {{"account", acc}, {"folder", "INBOX"}, {"page", 0}}, false,
         "command mail_list_messages missing required key pageSize"},
        // A record argument that is absent fails inside the argument error.
        {"missing account", "mail_list_messages", {{"folder", "INBOX"}, {"page", 0}, {"pageSize", 5}}, false,
         "invalid args `account` for command `mail_list_messages`: command mail_list_messages missing required key account"},
        {"missing query", "mail_search", {{"account", acc}, {"limit", 5}}, false,
         "invalid args `query` for command `mail_search`: command mail_search missing required key query"},
        {"query null", "mail_search", {{"account", acc}, {"query", nullptr}}, false,
         "invalid args `query` for command `mail_search`: invalid type: null, expected struct SearchQuery"},
        {"missing change", "mail_apply", {{"account", acc}}, false,
         "invalid args `op` for command `mail_apply`: command mail_apply missing required key op"},
        {"missing DavRequest", "dav_request", {{"account", acc}}, false,
         "invalid args `req` for command `dav_request`: command dav_request missing required key req"},
        {"payload not an object, a record first", "mail_search", nullptr, false,
         "invalid args `account` for command `mail_search`: command mail_search missing required key account"},
        {"first failure in table order", "mail_list_messages", {{"account", "x"}, {"folder", "INBOX"}}, false,
         "invalid args `account` for command `mail_list_messages`: invalid type: string \"x\", expected struct AccountConfig"},
        {"u32 negative", "mail_list_messages", {{"account", acc}, {"folder", "I"}, {"page", -1}, {"pageSize", 5}},
         false, "invalid args `page` for command `mail_list_messages`: u32 out of range: -1"},
        {"u32 too large", "mail_list_messages",
         {{"account", acc}, {"folder", "I"}, {"page", 4294967296ull}, {"pageSize", 5}}, false,
         "invalid args `page` for command `mail_list_messages`: u32 out of range: 4294967296"},
        {"u32 fraction", "mail_list_messages", {{"account", acc}, {"folder", "I"}, {"page", 0}, {"pageSize", 1.5}},
         false,
         "invalid args `pageSize` for command `mail_list_messages`: expected u32, found floating-point number `1.5`"},
        {"u32 as string", "mail_list_messages", {{"account", acc}, {"folder", "I"}, {"page", "1"}, {"pageSize", 5}},
         false, "invalid args `page` for command `mail_list_messages`: expected u32, found a string"},
        {"u32 bound, secrets null, extra keys ignored", "mail_list_messages",
         {{"account", acc}, {"folder", "I"}, {"page", 4294967295u}, {"pageSize", 0}, {"secrets", nullptr},
          {"unused", 1}},
         true, {{"account", "a1"}, {"folder", "I"}, {"page", 4294967295u}, {"pageSize", 0}}},
        {"required string null", "mail_list_messages",
         {{"account", acc}, {"folder", nullptr}, {"page", 0}, {"pageSize", 5}}, false,
         "invalid args `folder` for command `mail_list_messages`: expected a string, found null"},
        {"bool given as string", "vpn_connect", {{"exitNode", "true"}, {"preferProxy", false}}, false,
         "invalid args `exitNode` for command `vpn_connect`: expected a boolean, found a string"},
        {"bool given as number", "vpn_connect", {{"exitNode", true}, {"preferProxy", 0}}, false,
         "invalid args `preferProxy` for command `vpn_connect`: expected a boolean, found integer `0`"},
        {"bools bound", "vpn_connect", {{"exitNode", true}, {"preferProxy", false}}, true,
         {{"exitNode", true}, {"preferProxy", false}}},
        {"string given as number", "tray_device_status", {{"level", 5}, {"tooltip", "t"}, {"menu", "m"}}, false,
         "invalid args `level` for command `tray_device_status`: expected a string, found integer `5`"},
        {"string content never echoed", "tray_device_status", {{"level", "ok"}, {"tooltip", {"secret"}}, {"menu", "m"}},
         false, "invalid args `tooltip` for command `tray_device_status`: expected a string, found a list"},
        {"u64 largest", "mail_fetch_attachment", {{"account", acc}, {"folder", "I"}, {"uid", 7}, {"index", u64max}},
         true, {{"account", "a1"}, {"folder", "I"}, {"uid", 7}, {"index", u64max}}},
        {"u64 negative", "mail_fetch_attachment", {{"account", acc}, {"folder", "I"}, {"uid", 7}, {"index", -2}},
         false, "invalid args `index` for command `mail_fetch_attachment`: u64 out of range: -2"},
        {"optional strings absent and null", "mail_fetch_attachment",
         {{"account", acc}, {"folder", "I"}, {"uid", 7}, {"partId", nullptr}}, true,
         {{"account", "a1"}, {"folder", "I"}, {"uid", 7}}},
        {"optional of the wrong type", "mail_fetch_attachment",
         {{"account", acc}, {"folder", "I"}, {"uid", 7}, {"contentId", 3}}, false,
         "invalid args `contentId` for command `mail_fetch_attachment`: expected a string, found integer `3`"},
        {"i64 negative", "mail_outbox_retry", {{"accountId", "a"}, {"id", -5}}, true, {{"accountId", "a"}, {"id", -5}}},
        {"i64 too large", "mail_outbox_retry", {{"accountId", "a"}, {"id", 9223372036854775808ull}}, false,
         "invalid args `id` for command `mail_outbox_retry`: i64 out of range: 9223372036854775808"},
        {"i64 fraction", "mail_outbox_retry", {{"accountId", "a"}, {"id", 1.0}}, false,
         "invalid args `id` for command `mail_outbox_retry`: expected i64, found floating-point number `1`"},
        {"list of u32 with a string", "mail_store_flags",
         {{"account", acc}, {"folder", "I"}, {"uids", {1, "2"}}, {"flags", {"\\Seen"}}, {"add", true}}, false,
         "invalid args `uids` for command `mail_store_flags`: element 1: expected u32, found a string"},
        {"list of u32 not a list", "mail_store_flags",
         {{"account", acc}, {"folder", "I"}, {"uids", 3}, {"flags", {"\\Seen"}}, {"add", true}}, false,
         "invalid args `uids` for command `mail_store_flags`: expected a list of u32, found integer `3`"},
        {"list of strings with a number", "mail_store_flags",
         {{"account", acc}, {"folder", "I"}, {"uids", {1}}, {"flags", {"\\Seen", 4}}, {"add", true}}, false,
         "invalid args `flags` for command `mail_store_flags`: element 1: expected a string, found integer `4`"},
        {"lists bound", "mail_store_flags",
         {{"account", acc}, {"folder", "I"}, {"uids", json::array()}, {"flags", {"\\Seen"}}, {"add", false}}, true,
         {{"account", "a1"}, {"folder", "I"}, {"uids", json::array()}, {"flags", {"\\Seen"}}, {"add", false}}},
        {"record reader's message", "mail_search", {{"account", acc}, {"query", "x"}}, false,
         "invalid args `query` for command `mail_search`: invalid type: string \"x\", expected struct SearchQuery"},
        {"account missing a field", "mail_search", {{"account", {{"id", "a1"}}}, {"query", json::object()}}, false,
         "invalid args `account` for command `mail_search`: missing field `email`"},
        {"change that is no object", "mail_apply", {{"account", acc}, {"op", "flags"}}, false,
         "invalid args `op` for command `mail_apply`: invalid type: string \"flags\", expected internally tagged enum OutboxOp"},
        {"change of an unknown kind", "mail_apply", {{"account", acc}, {"op", {{"kind", "rename"}}}}, false,
         "invalid args `op` for command `mail_apply`: unknown variant `rename`, expected one of `flags`, `move`, `copy`, `delete`, `send`"},
        {"change read by its reader", "mail_apply",
         {{"account", acc}, {"op", {{"kind", "flags"}, {"folder", "INBOX"}, {"uids", {1}}, {"flags", {"\\Seen"}}, {"add", true}}}},
         true, {{"account", "a1"}, {"op", "flags"}}},
        {"secrets read and bound", "mail_search", {{"account", acc}, {"query", json::object()}, {"secrets", json::object()}},
         true, {{"account", "a1"}, {"query", "bound"}, {"secrets", "secrets"}}},
        {"secrets of the wrong type", "mail_search", {{"account", acc}, {"query", json::object()}, {"secrets", 1}},
         false, "invalid args `secrets` for command `mail_search`: invalid type: integer `1`, expected struct MailSecrets"},
        {"DavRequest by key, other keys ignored", "dav_request",
         {{"account", acc}, {"req", {{"method", " get "}, {"path", "/x"}, {"headers", json::array({json::array({"A", "1"})})},
                                     {"body", nullptr}, {"depth", 1}}}},
         true,
         {{"account", "a1"},
          {"req", {{"method", " get "}, {"path", "/x"}, {"headers", json::array({json::array({"A", "1"})})}, {"body", nullptr}}}}},
        {"DavRequest as an array in field order", "dav_request",
         {{"account", acc}, {"req", json::array({"PUT", "/x", json::array(), "b"})}}, true,
         {{"account", "a1"}, {"req", {{"method", "PUT"}, {"path", "/x"}, {"headers", json::array()}, {"body", "b"}}}}},
        {"DavRequest headers as an object", "dav_request",
         {{"account", acc}, {"req", {{"method", "GET"}, {"path", "/x"}, {"headers", {{"A", "1"}}}}}}, false,
         "invalid args `req` for command `dav_request`: invalid type: map, expected a sequence"},
        {"DavRequest header pair of three", "dav_request",
         {{"account", acc}, {"req", {{"method", "GET"}, {"path", "/x"}, {"headers", json::array({json::array({"A", "1", "2"})})}}}},
         false,
         "invalid args `req` for command `dav_request`: invalid length 3, expected fewer elements in array"},
        {"DavRequest headers null", "dav_request",
         {{"account", acc}, {"req", {{"method", "GET"}, {"path", "/x"}, {"headers", nullptr}}}}, false,
         "invalid args `req` for command `dav_request`: invalid type: null, expected a sequence"},
        {"DavRequest without path", "dav_request", {{"account", acc}, {"req", {{"method", "GET"}}}}, false,
         "invalid args `req` for command `dav_request`: missing field `path`"},
        {"DavRequest array of five", "dav_request",
         {{"account", acc}, {"req", json::array({"GET", "/x", json::array(), nullptr, 1})}}, false,
         "invalid args `req` for command `dav_request`: invalid length 5, expected fewer elements in array"},
        {"DavRequest array of one", "dav_request", {{"account", acc}, {"req", json::array({"GET"})}}, false,
         "invalid args `req` for command `dav_request`: invalid length 1, expected struct DavRequest with 4 elements"},
        {"optional url null", "open_secure_browser", {{"baseDomain", "x.example"}, {"url", nullptr}}, true,
         {{"baseDomain", "x.example"}}},
        {"optional url absent", "open_secure_browser", {{"baseDomain", "x.example"}}, true,
         {{"baseDomain", "x.example"}}},
        {"optional url given", "open_secure_browser", {{"baseDomain", "x.example"}, {"url", "https://a/"}}, true,
         {{"baseDomain", "x.example"}, {"url", "https://a/"}}},
        {"payload not an object", "get_credentials", nullptr, false,
         "command get_credentials missing required key username"},
        {"bytes payload", "get_credentials", json::binary({1, 2, 3}), false,
         "command get_credentials expected a value for key username but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto [ok, value] = call(commands, c.command, c.args);
        EXPECT_EQ(ok, c.ok) << c.what << ": " << value.dump();
        EXPECT_EQ(value, c.want) << c.what;
    }

    // Bytes from the page (an ArrayBuffer): refused where a keyed value is
    // needed, fine for a command without arguments.
    for (auto [name, want_ok, want] :
         {std::tuple{"get_credentials", false,
                     json("command get_credentials expected a value for key username but the IPC call used a bytes "
                          "payload")},
          std::tuple{"get_system_info", true, json::object()}}) {
        Reply r;
        auto req = request(name, nullptr, local_main());
        req.raw = std::string("\x01\x02");
        ASSERT_TRUE(commands.invoke_handler(req, r.responder()));
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.get(), std::pair(want_ok, want)) << name;
    }
}

TEST_F(WithSources, SuppliedValuesComeBeforeTheArguments) {
    // The window: refused before the handler or any argument is looked at.
    int vault_calls = 0;
    ASSERT_TRUE(commands.on<"chat_vault_get">([&](App& a, const Window& w, const VaultNameArgs&) -> Result<json> {
        ++vault_calls;
        EXPECT_EQ(&a, &app);
        return json(w.label + " " + w.caller.url);
    }));
    fw::Caller detached = local_main();
    detached.window.clear();
    EXPECT_EQ(call(commands, "chat_vault_get", json::object(), detached),
              std::pair(false, json("current webview is not a WebviewWindow")));
    EXPECT_EQ(vault_calls, 0);
    fw::Caller chat = local_main();
    chat.window = chat.webview = "chat";
    EXPECT_EQ(call(commands, "chat_vault_get", {{"name", "k"}}, chat),
              std::pair(true, json("chat halvrin://localhost/index.html")));

    // Managed state: missing (before the arguments), then present.
    const auto not_managed = [](std::string_view command) {
        return json(fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` "
                                "before using this command",
                                command));
    };
    EXPECT_EQ(call(commands, "mail_logout", json::object()), std::pair(false, not_managed("mail_logout")));
    EXPECT_EQ(call(commands, "vpn_status", json::object()), std::pair(false, not_managed("vpn_status")));
    const auto mail_state = stand_in<mail::MailState>();
    ASSERT_TRUE(commands.on<"mail_logout">([&](std::shared_ptr<mail::MailState> s, AccountIdArgs a) {
        return ready(json(s == mail_state ? a.account_id : "another state"));
    }));
    app.store.manage(mail_state);
    EXPECT_EQ(call(commands, "mail_logout", {{"accountId", "a"}}), std::pair(true, json("a")));

    // The app handle reaches the commands that take it; without one they refuse.
    ASSERT_TRUE(commands.on<"focus_main_window">([](App& a, NoArgs) { return ready(json(a.window_labels())); }));
    fw::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(app.create_window(main));
    EXPECT_EQ(call(commands, "focus_main_window", nullptr), std::pair(true, json({"main"})));
    commands.set_sources({});
    EXPECT_EQ(call(commands, "focus_main_window", nullptr), std::pair(false, json("the application handle is not set")));
}

}  // namespace
}  // namespace halvrin::app::commands
