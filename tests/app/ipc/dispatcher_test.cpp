/*
 * Tests the command table and the dispatcher, which checks a JSON payload against a command's
 * argument list, runs the registered handler and answers through a responder. A typical test
 * registers handlers, then uses call(), which builds a request, passes it to invoke_handler with a
 * Reply's responder and blocks until the answer is in the Reply's shared state. Managed state and
 * the app handle have to be set on the dispatcher before a command that needs them is called.
 * Rejection texts are compared literally, so a change of wording in the dispatcher must be
 * repeated here.
 */
#include "app/ipc/dispatcher.hpp"
#include "mail/model/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace ipc = halvrin::app::ipc;
namespace fw = halvrin::fw;
namespace rt = halvrin::rt;
using nlohmann::json;

namespace {

// Collects the one answer a call gets (and notices a second one).
struct Reply {
    // The mutex guards the fields below it, because an asynchronous command answers from another
    // thread than the one that waits.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int answers = 0;
        bool ok = false;
        json value;
    };
    // Shared rather than held by value: each responder keeps its own reference, so an answer that
    // arrives after the Reply has gone still writes to live memory.
    std::shared_ptr<State> s = std::make_shared<State>();

    // Copies the shared pointer into the callback instead of capturing this, which would dangle if
    // the task outlived the Reply. A second answer overwrites ok and value but also raises the
    // count, so a test can detect it through answers().
    fw::Responder responder() const {
        auto st = s;
        return fw::Responder([st](bool ok, json v) {
            std::lock_guard lock(st->mu);
            st->answers++;
            st->ok = ok;
            st->value = std::move(v);
            st->cv.notify_all();
        });
    }
    // Returns false if no answer came within 60 seconds. The predicate looks at the count, so an
    // answer given before the wait began, as with synchronous commands, is not missed. Once it has
    // returned true, the test can read ok and value, since the answer was stored under the same
    // mutex.
    bool wait() const {
        std::unique_lock lock(s->mu);
        return s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s->answers > 0; });
    }
    int answers() const {
        std::lock_guard lock(s->mu);
        return s->answers;
    }
};

// The default caller has a non-empty window name, so commands that take the window get past that
// check. Tests needing another caller change their own copy: an emptied window is refused, and
// "chat" is what the handler then sees.
fw::Caller local_main() {
    fw::Caller c;
    c.window = "main";
    c.webview = "main";
    c.url = "halvrin://localhost/index.html";
    c.local = true;
    return c;
}

// Fills only command, args and caller. A test that sends bytes has to set raw on the returned
// request itself.
fw::InvokeRequest request(std::string name, json args, fw::Caller caller = local_main()) {
    fw::InvokeRequest r;
    r.command = std::move(name);
    r.args = std::move(args);
    r.caller = std::move(caller);
    return r;
}

// Calls a command and waits for its answer.
std::pair<bool, json> call(const ipc::Dispatcher& d, std::string name, json args, fw::Caller caller = local_main()) {
    // The request stays in a named variable because its command is still needed after the
    // dispatch, for the not-found text and the failure message.
    Reply r;
    auto req = request(std::move(name), std::move(args), std::move(caller));
    // A false return means the responder was not used, so waiting would only run into the timeout.
    // The unknown name is reported as a rejection pair instead, which means a misspelt command in
    // a test shows up as a text mismatch.
    if (!d.invoke_handler(req, r.responder())) return {false, ipc::not_found_text(req.command)};
    EXPECT_TRUE(r.wait()) << req.command;
    std::lock_guard lock(r.s->mu);
    return {r.s->ok, r.s->value};
}

// Must satisfy the dispatcher's built-in account reader, which for instance rejects an account
// without email. The id "a1" is the part the echo handler below returns, so the expected values
// depend on it.
const json kAccount = {{"id", "a1"},
                       {"email", "u@example.org"},
                       {"imap_host", "imap.example.org"},
                       {"smtp_host", "smtp.example.org"},
                       {"auth_method", "oauth2"}};

// A valid value of each record kind.
json record_value(ipc::Kind k) {
    // An empty object is enough for the default branch: the generic kinds are only required to be
    // objects, as the OutboxOp case below shows. A kind whose reader demands fields needs a case
    // of its own here, or the test that calls every command gets an argument error.
    switch (k) {
        case ipc::Kind::account: return kAccount;
        case ipc::Kind::outgoing_message: return {{"to", {"a@example.org"}}, {"subject", "Hi"}};
        case ipc::Kind::reply_ref: return {{"folder", "INBOX"}, {"uid", 3}};
        default: return json::object();  // MailSecrets, SearchQuery and the generic kinds
    }
}

// A payload that every argument of the command accepts.
json valid_payload(const ipc::CommandSpec& c) {
    // Fills optional arguments too, so their kinds are checked as well. For mail_list_messages the
    // result is account = kAccount, folder = "s", page = 1, pageSize = 1 and secrets = {}.
    json p = json::object();
    for (const auto& a : c.args) {
        switch (a.kind) {
            case ipc::Kind::str: p[std::string(a.key)] = "s"; break;
            case ipc::Kind::boolean: p[std::string(a.key)] = true; break;
            case ipc::Kind::u32:
            case ipc::Kind::u64:
            case ipc::Kind::i64: p[std::string(a.key)] = 1; break;
            case ipc::Kind::u32_list: p[std::string(a.key)] = {1, 2}; break;
            case ipc::Kind::str_list: p[std::string(a.key)] = {"a"}; break;
            // Whatever is not a plain value or list goes to record_value, so a new plain kind
            // needs its own case above, otherwise it would be sent as an object.
            default: p[std::string(a.key)] = record_value(a.kind); break;
        }
    }
    return p;
}

// Pins the table as a contract with the page: the number of commands, which ones are synchronous,
// and the argument keys in order. Adding or renaming a command means updating the counts and lists
// here.
TEST(CommandTable, NamesModesAndOrder) {
    const auto& t = ipc::command_table();
    ASSERT_EQ(t.size(), 64u);
    // Sets drop duplicates, so 64 distinct names from 64 entries proves that no name occurs twice.
    // The second set collects the synchronous commands, 13 of the 64, and is compared as a whole,
    // so a command that changes mode in either direction fails the test.
    std::set<std::string_view> names;
    std::set<std::string_view> sync;
    for (const auto& c : t) {
        names.insert(c.name);
        if (c.mode == ipc::Mode::sync) sync.insert(c.name);
        for (const auto& a : c.args) {
            if (a.key == "account") {
                EXPECT_TRUE(a.kind == ipc::Kind::account && !a.optional) << c.name;
            }
            if (a.key == "secrets") {
                EXPECT_TRUE(a.kind == ipc::Kind::secrets && a.optional) << c.name;
            }
        }
    }
    EXPECT_EQ(names.size(), 64u);
    EXPECT_EQ(sync, (std::set<std::string_view>{"default_base_domain", "tray_device_status", "get_credentials",
                                                "store_credentials", "delete_credentials", "get_system_info",
                                                "chat_vault_get", "chat_vault_set", "chat_vault_delete",
                                                "vpn_status", "vpn_connect", "vpn_disconnect",
                                                "vpn_set_exit_node"}));
    // Dereferences the lookup result directly, so it may only be given names that are in the
    // table. It returns a vector because order matters: when several arguments are bad, the first
    // one in table order is reported.
    auto keys = [](const char* name) {
        std::vector<std::string_view> out;
        for (const auto& a : ipc::find_command(name)->args) out.push_back(a.key);
        return out;
    };
    EXPECT_EQ(keys("mail_list_messages"),
              (std::vector<std::string_view>{"account", "folder", "page", "pageSize", "secrets"}));
    EXPECT_EQ(keys("mail_send_message"),
              (std::vector<std::string_view>{"account", "message", "replyToRef", "draftUid", "draftFolder",
                                             "skipSent", "secrets"}));
    EXPECT_EQ(keys("mail_fetch_attachment"),
              (std::vector<std::string_view>{"account", "folder", "uid", "index", "partId", "contentId", "secrets"}));
    // Supplied values come from the dispatcher or the caller, not from the payload. They are flags
    // joined with |, and comparing for equality also fails if an extra flag is set.
    EXPECT_EQ(ipc::find_command("chat_vault_set")->supplied, ipc::Supply::app | ipc::Supply::window);
    EXPECT_EQ(ipc::find_command("mail_oauth_start")->supplied, ipc::Supply::app | ipc::Supply::mail_state);
    EXPECT_EQ(ipc::find_command("vpn_connect")->supplied, ipc::Supply::app | ipc::Supply::vpn_manager);
    // The number kind decides the accepted range: an index may go up to the largest 64-bit
    // unsigned value, while an outbox id may be negative. The binding cases below test both.
    EXPECT_EQ(ipc::find_command("mail_fetch_attachment")->arg("index")->kind, ipc::Kind::u64);
    EXPECT_EQ(ipc::find_command("mail_outbox_retry")->arg("id")->kind, ipc::Kind::i64);
}

// Calls each command in the table with no handler registered. Both managed states are set and the
// payload is valid, so neither a missing state nor a bad argument can be the reason for the
// rejection, and the "not available" text is what remains.
TEST(Dispatcher, EveryCommandIsAnsweredOnceUntilItsSubsystemRegisters) {
    ipc::Dispatcher d;
    d.manage(ipc::kMailState, 1);
    d.manage(ipc::kVpnManager, 2);
    for (const auto& c : ipc::command_table()) {
        Reply r;
        ASSERT_TRUE(d.invoke_handler(request(std::string(c.name), valid_payload(c), local_main()), r.responder()));
        // Synchronous commands answer before the dispatcher returns.
        if (c.mode == ipc::Mode::sync) {
            EXPECT_EQ(r.answers(), 1) << c.name;
        }
        ASSERT_TRUE(r.wait()) << c.name;
        EXPECT_FALSE(r.s->ok);
        EXPECT_EQ(r.s->value, ipc::not_available_text(c.name));
    }
    EXPECT_EQ(ipc::not_available_text("mail_list_messages"), "mail_list_messages: noch nicht verfügbar");
}

TEST(Dispatcher, NamesOutsideTheTableAreNotHandled) {
    ipc::Dispatcher d;
    // Near misses of real names: other case, a trailing space or newline, and the empty string.
    // They show that the lookup is exact, with no trimming or case folding. The answer count must
    // stay 0, since the caller still has to send its own "not found" through the same responder.
    for (auto name : {"Mail_list_messages", "mail_list_messages ", "MAIL_LIST_MESSAGES", "", "plugin:local-actions|status",
                      "get_system_info\n"}) {
        Reply r;
        auto responder = r.responder();  // the framework keeps it to answer "not found"
        EXPECT_FALSE(d.invoke_handler(request(name, json::object(), local_main()), responder)) << name;
        EXPECT_EQ(r.answers(), 0);
    }
    EXPECT_EQ(ipc::not_found_text("Mail_list_messages"), "Command Mail_list_messages not found");
}

TEST(Dispatcher, ArgumentBindingTexts) {
    ipc::Dispatcher d;
    // vpn_connect takes the VPN manager and would be rejected without one. The echo handler does
    // not read it, so a plain 0 will do.
    d.manage(ipc::kVpnManager, 0);
    // Handlers that echo what they were given, so a bound value can be checked.
    json seen;
    auto echo_sync = [&seen](const ipc::Call& c) -> halvrin::Result<json> {
        json out = json::object();
        for (const auto& a : c.command->args) {
            // Absent and null optional arguments both count as not given and are left out of the
            // echo. That is why the expected objects below don't mention them.
            if (!c.args.has(a.key)) continue;
            switch (a.kind) {
                case ipc::Kind::str: out[std::string(a.key)] = c.args.get<std::string>(a.key); break;
                case ipc::Kind::boolean: out[std::string(a.key)] = c.args.get<bool>(a.key); break;
                default: out[std::string(a.key)] = "bound";
            }
        }
        seen = out;
        return out;
    };
    for (auto name : {"vpn_connect", "tray_device_status", "get_credentials"}) ASSERT_TRUE(d.on_sync(name, echo_sync));
    // Takes the call by value so that it lives in the coroutine frame until the task ends; a
    // reference could dangle once the dispatcher has returned. The lambda captures nothing for the
    // same reason, as captures stay in the closure and not in the frame.
    auto echo_async = [](ipc::Call c) -> rt::Task<halvrin::Result<json>> {
        json out = json::object();
        for (const auto& a : c.command->args) {
            if (!c.args.has(a.key)) continue;
            switch (a.kind) {
                case ipc::Kind::str: out[std::string(a.key)] = c.args.get<std::string>(a.key); break;
                case ipc::Kind::boolean: out[std::string(a.key)] = c.args.get<bool>(a.key); break;
                case ipc::Kind::u32: out[std::string(a.key)] = c.args.get<std::uint32_t>(a.key); break;
                case ipc::Kind::u64: out[std::string(a.key)] = c.args.get<std::uint64_t>(a.key); break;
                case ipc::Kind::i64: out[std::string(a.key)] = c.args.get<std::int64_t>(a.key); break;
                case ipc::Kind::u32_list: out[std::string(a.key)] = c.args.get<std::vector<std::uint32_t>>(a.key); break;
                case ipc::Kind::str_list: out[std::string(a.key)] = c.args.get<std::vector<std::string>>(a.key); break;
                // The account arrives as a typed record, not as JSON, so only its id is echoed:
                // kAccount becomes "a1" in the expected object.
                case ipc::Kind::account: out[std::string(a.key)] = c.args.get<halvrin::mail::AccountConfig>(a.key).id; break;
                case ipc::Kind::secrets: out[std::string(a.key)] = "secrets"; break;
                case ipc::Kind::search_query: out[std::string(a.key)] = c.args.has(a.key) ? "bound" : ""; break;
                // Kinds without a typed branch above are fetched as plain JSON.
                default: out[std::string(a.key)] = c.args.get<json>(a.key);
            }
        }
        co_return out;
    };
    for (auto name : {"mail_list_messages", "mail_fetch_attachment", "mail_outbox_retry", "mail_store_flags",
                      "open_secure_browser", "mail_search", "mail_apply"}) {
        ASSERT_TRUE(d.on_async(name, echo_async));
    }

    const json acc = kAccount;
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    // One call and its expected outcome. The label is printed when a check fails, so it should
    // tell the rows apart.
    struct Case {
        const char* what;
        const char* command;
        json args;
        bool ok;
        json want;  // the rejection text, or the echoed arguments
    };
    // Two forms of rejection occur: a required key that is absent gives "missing required key", a
    // value that doesn't fit gives "invalid args" with the key and the reason. Numbers are tested
    // at their limits: 4294967295 binds as u32 and 4294967296 is out of range. A floating-point
    // value is refused even when it is whole, so 1.0 fails for i64 and is printed as `1`. List
    // positions count from zero: in {1, "2"} the string is element 1.
    std::vector<Case> cases = {
        {"missing u32", "mail_list_messages", {{"account", acc}, {"folder", "INBOX"}, {"page", 0}}, false,
         "command mail_list_messages missing required key pageSize"},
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
        {"record without its reader yet", "mail_apply", {{"account", acc}, {"op", "flags"}}, false,
         "invalid args `op` for command `mail_apply`: expected OutboxOp as an object, found a string"},
        {"secrets read and bound", "mail_search", {{"account", acc}, {"query", json::object()}, {"secrets", json::object()}},
         true, {{"account", "a1"}, {"query", "bound"}, {"secrets", "secrets"}}},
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
    // All rows share one dispatcher and its echo handlers, so they don't depend on their order. On
    // an unexpected result the value is printed too, which usually shows the rejection text.
    for (const auto& c : cases) {
        auto [ok, value] = call(d, c.command, c.args);
        EXPECT_EQ(ok, c.ok) << c.what << ": " << value.dump();
        EXPECT_EQ(value, c.want) << c.what;
    }

    // Bytes from the page (an ArrayBuffer): refused where a keyed value is
    // needed, fine for a command without arguments.
    ASSERT_TRUE(d.on_sync("get_system_info", [](const ipc::Call&) -> halvrin::Result<json> { return json("info"); }));
    // The entries of a braced list must have one type, so both expected values are wrapped in
    // json. A missing wrapper would give the tuples different types and not compile.
    for (auto [name, want_ok, want] :
         {std::tuple{"get_credentials", false,
                     json("command get_credentials expected a value for key username but the IPC call used a bytes "
                          "payload")},
          std::tuple{"get_system_info", true, json("info")}}) {
        Reply r;
        auto req = request(name, nullptr);
        // The bytes travel in raw while args stays null. The rejection is the same as for the
        // binary JSON value in the table above, so both ways of sending bytes must be treated
        // alike.
        req.raw = std::string("\x01\x02");
        ASSERT_TRUE(d.invoke_handler(req, r.responder()));
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.s->ok, want_ok) << name;
        EXPECT_EQ(r.s->value, want) << name;
    }
}

TEST(Dispatcher, RecordReadersAndSuppliedValues) {
    ipc::Dispatcher d;
    // Replaces the built-in account reader. The type put into the std::any is the type the handler
    // must ask for, here std::string instead of AccountConfig. The reader's error text is appended
    // to the usual "invalid args" prefix, as the first call below expects.
    ASSERT_TRUE(d.set_record_reader(ipc::Kind::account, [](const json& v) -> halvrin::Result<std::any> {
        if (!v.is_object() || !v.contains("id")) return halvrin::fail("missing field `id`");
        return std::any(v.at("id").get<std::string>());
    }));
    EXPECT_FALSE(d.set_record_reader(ipc::Kind::str, nullptr));
    ASSERT_TRUE(d.on_async("mail_folder_status", [](ipc::Call c) -> rt::Task<halvrin::Result<json>> {
        co_return json(c.args.get<std::string>("account"));
    }));
    EXPECT_EQ(call(d, "mail_folder_status", {{"account", {{"email", "x"}}}, {"folder", "I"}}),
              std::pair(false, json("invalid args `account` for command `mail_folder_status`: missing field `id`")));
    EXPECT_EQ(call(d, "mail_folder_status", {{"account", {{"id", "acc-7"}}}, {"folder", "I"}}),
              std::pair(true, json("acc-7")));

    // The window: refused before the handler or any argument is looked at.
    int vault_calls = 0;
    // A plain int captured by reference is enough, because a synchronous handler runs on the
    // calling thread before call() returns.
    ASSERT_TRUE(d.on_sync("chat_vault_get", [&](const ipc::Call& c) -> halvrin::Result<json> {
        ++vault_calls;
        return json(c.caller.window);
    }));
    fw::Caller detached = local_main();
    detached.window.clear();
    EXPECT_EQ(call(d, "chat_vault_get", json::object(), detached),
              std::pair(false, json("current webview is not a WebviewWindow")));
    EXPECT_EQ(vault_calls, 0);
    fw::Caller chat = local_main();
    chat.window = chat.webview = "chat";
    EXPECT_EQ(call(d, "chat_vault_get", {{"name", "k"}}, chat), std::pair(true, json("chat")));

    // Managed state: missing, then present.
    ASSERT_TRUE(d.on_async("mail_logout", [](ipc::Call c) -> rt::Task<halvrin::Result<json>> {
        co_return json(*c.state_as<std::shared_ptr<int>>());
    }));
    EXPECT_EQ(call(d, "mail_logout", {{"accountId", "a"}}),
              std::pair(false, json("state not managed for field `state` on command `mail_logout`. You must call "
                                    "`.manage()` before using this command")));
    d.manage(ipc::kMailState, std::make_shared<int>(42));
    EXPECT_EQ(call(d, "mail_logout", {{"accountId", "a"}}), std::pair(true, json(42)));

    // The app handle reaches the commands that take it.
    d.set_app(std::string("app-handle"));
    ASSERT_TRUE(d.on_async("focus_main_window", [](ipc::Call c) -> rt::Task<halvrin::Result<json>> {
        co_return json(c.app_as<std::string>());
    }));
    EXPECT_EQ(call(d, "focus_main_window", nullptr), std::pair(true, json("app-handle")));
}

// A handler can only be registered under a name from the table and through the function matching
// its mode. A refused attempt leaves the command open: get_system_info is turned down as
// asynchronous and then accepted as synchronous.
TEST(Dispatcher, RegistrationChecksNameAndMode) {
    ipc::Dispatcher d;
    auto sync = [](const ipc::Call&) -> halvrin::Result<json> { return json(nullptr); };
    auto async = [](ipc::Call) -> rt::Task<halvrin::Result<json>> { co_return json(nullptr); };
    EXPECT_FALSE(d.on_sync("mail_list_messages", sync));
    EXPECT_FALSE(d.on_async("get_system_info", async));
    auto st = d.on_sync("nope", sync);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Command nope not found");
    EXPECT_TRUE(d.on_sync("get_system_info", sync));
}

// Both parameters are taken by value so the coroutine frame owns them. The signal and the tag
// therefore stay valid however long the task is suspended, even if the handler that created it is
// destroyed.
rt::Task<halvrin::Result<json>> wait_for_release(std::shared_ptr<rt::StopSignal> release, std::string tag) {
    co_await release->wait();
    co_return json(tag);
}

TEST(Dispatcher, AsyncCommandsAreDetachedAndIndependent) {
    ipc::Dispatcher d;
    auto release = std::make_shared<rt::StopSignal>();
    // This handler is an ordinary function that returns the task of wait_for_release. It copies
    // its capture into that coroutine, so the task doesn't refer back to the closure held by the
    // dispatcher.
    ASSERT_TRUE(d.on_async("mail_sync_folder", [release](ipc::Call c) {
        return wait_for_release(release, c.args.get<std::string>("folder"));
    }));
    Reply first;
    Reply second;
    json a = {{"account", kAccount}, {"folder", "INBOX"}};
    json b = {{"account", kAccount}, {"folder", "Sent"}};
    ASSERT_TRUE(d.invoke_handler(request("mail_sync_folder", a, local_main()), first.responder()));
    ASSERT_TRUE(d.invoke_handler(request("mail_sync_folder", b, local_main()), second.responder()));
    // Neither task can finish before the release: the dispatcher did not wait.
    EXPECT_EQ(first.answers() + second.answers(), 0);
    // One signal frees both tasks. Either may not have reached its wait yet, so the test relies on
    // the signal staying set after stop(). The folder names in the answers then show that each
    // call kept its own arguments.
    release->stop();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.s->value, "INBOX");
    EXPECT_EQ(second.s->value, "Sent");

    // A registration after a call does not change a task that already started,
    // and the task outlives the dispatcher that spawned it.
    auto later = std::make_shared<rt::StopSignal>();
    Reply third;
    {
        // The inner scope destroys the dispatcher, and the handler with it, while the task is
        // still pending. The signal is stopped only afterwards, so the answer "INBOX" has to come
        // from a task that no longer has its dispatcher.
        ipc::Dispatcher scoped;
        ASSERT_TRUE(scoped.on_async("mail_sync_folder", [later](ipc::Call c) {
            return wait_for_release(later, c.args.get<std::string>("folder"));
        }));
        ASSERT_TRUE(scoped.invoke_handler(request("mail_sync_folder", a, local_main()), third.responder()));
    }
    later->stop();
    ASSERT_TRUE(third.wait());
    EXPECT_EQ(third.s->value, "INBOX");
}

TEST(Dispatcher, SyncOnTheCallingThreadAsyncOnAWorker) {
    ipc::Dispatcher d;
    // Each handler compares its own thread with this id and returns the outcome as its result, so
    // true is expected from both: same thread for the synchronous command, a different one for the
    // asynchronous command.
    const auto caller_thread = std::this_thread::get_id();
    ASSERT_TRUE(d.on_sync("get_system_info", [&](const ipc::Call&) -> halvrin::Result<json> {
        return json(std::this_thread::get_id() == caller_thread);
    }));
    ASSERT_TRUE(d.on_async("device_status", [caller_thread](ipc::Call) -> rt::Task<halvrin::Result<json>> {
        co_return json(std::this_thread::get_id() != caller_thread);
    }));
    EXPECT_EQ(call(d, "get_system_info", json::object()), std::pair(true, json(true)));
    EXPECT_EQ(call(d, "device_status", json::object()), std::pair(true, json(true)));
}

TEST(Dispatcher, HandlerFailuresAndExceptionsReject) {
    ipc::Dispatcher d;
    // Text passed to fail() reaches the page unchanged, unlike an exception, whose message is
    // replaced by a general text naming the command.
    ASSERT_TRUE(d.on_sync("get_credentials", [](const ipc::Call&) -> halvrin::Result<json> {
        return halvrin::fail("Kein Eintrag gefunden");
    }));
    EXPECT_EQ(call(d, "get_credentials", {{"username", "u"}}), std::pair(false, json("Kein Eintrag gefunden")));
    ASSERT_TRUE(d.on_sync("delete_credentials", [](const ipc::Call& c) -> halvrin::Result<json> {
        // username is bound as a string, so asking for a bool throws inside the handler. The
        // dispatcher must catch this and still answer, or the caller would wait in vain.
        return json(c.args.get<bool>("username"));  // wrong type: throws
    }));
    EXPECT_EQ(call(d, "delete_credentials", {{"username", "u"}}),
              std::pair(false, json("delete_credentials: interner Fehler")));
    ASSERT_TRUE(d.on_async("check_url", [](ipc::Call) -> rt::Task<halvrin::Result<json>> {
        // The co_return after the throw is never reached but makes the lambda a coroutine. Without
        // it the exception would leave the plain handler call instead of being raised inside the
        // task, and another path would be tested. "boom" must not appear in the answer.
        throw std::runtime_error("boom");
        co_return json(nullptr);
    }));
    EXPECT_EQ(call(d, "check_url", {{"url", "https://x/"}}), std::pair(false, json("check_url: interner Fehler")));
    // Null is a result like any other.
    ASSERT_TRUE(d.on_sync("get_system_info", [](const ipc::Call&) -> halvrin::Result<json> { return json(nullptr); }));
    EXPECT_EQ(call(d, "get_system_info", json::object()), std::pair(true, json(nullptr)));
}

}  // namespace
