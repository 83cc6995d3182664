// The framework in a real WebKitGTK under Xvfb, with a stand-in command
// handler: pages from the app's own scheme with their policy, calls from a
// page answered on and off the main thread, refusals for remote pages and
// frames, events only to listening app pages, and the window registry.
#include "core/runtime.hpp"
#include "framework/acl.hpp"
#include "framework/asset_pack.hpp"
#include "framework/gtk/app.hpp"
#include "framework/gtk/icons.hpp"
#include "framework/gtk/native.hpp"
#include "support/https_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace halvrin::fw::gtk {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // generous: a loaded machine

// Pages of the test front end. "/csp.html" tries three ways to run script the
// policy forbids; "/ok.js" shows that the page's own file runs.
std::vector<PackInput> pages() {
    return {
        {"/index.html", "<html><head><title>main page</title></head><body>main</body></html>"},
        {"/other.html", "<html><head><title>other</title></head><body>other</body></html>"},
        {"/ok.js", "window.okRan = true;\n"},
        {"/csp.html",
         "<html><head><title>csp</title><script src=\"/ok.js\"></script></head><body>"
         "<script>window.inlineRan = true;</script>"
         "<img src=x onerror=\"window.handlerRan = true\"></body></html>"},
        {"/frame.html", "<html><body><iframe id=f></iframe></body></html>"},
        // A sandboxed frame of an own page: its origin is opaque.
        {"/sandboxed.html", "<html><body><script src=\"/report.js\"></script></body></html>"},
        {"/report.js",
         "try { window.__HALVRIN__.core.invoke('echo', {v: 1}).then("
         "v => parent.postMessage({ok: true, value: v}, '*'),"
         "e => parent.postMessage({ok: false, value: e}, '*'));"
         "} catch (e) { parent.postMessage({ok: 'thrown', value: String(e)}, '*'); }\n"},
    };
}

struct Packed {
    Pack pack;
    std::vector<AssetEntry> table;
    std::vector<PolicyHash> scripts;
};

Packed& packed() {
    static Packed p = [] {
        Packed out;
        out.pack = *pack_files(pages());
        for (const auto& f : out.pack.files) out.table.push_back({f.path, out.pack.blobs[f.blob]});
        for (const auto& h : out.pack.script_hashes) out.scripts.push_back({HashKind::script, h});
        return out;
    }();
    return p;
}

// The remote site: its page calls from a frame and reports to the parent.
test::HttpsServer& site() {
    static test::HttpsServer server(test::HttpsServer::Options{.tls = false});
    static bool once = [] {
        server.on("GET", "/remote.html", test::HttpReply::text(200, "<html><body>remote</body></html>"));
        // Frames an app page and hands what it reports on to its own parent.
        server.on("GET", "/nest.html", [](const test::HttpRequest&) {
            auto r = test::HttpReply::text(
                200,
                "<html><body><script>"
                "window.addEventListener('message', e => parent.postMessage(e.data, '*'));"
                "</script><iframe src=\"halvrin://localhost/sandboxed.html\"></iframe></body></html>");
            r.headers = {{"Content-Type", "text/html"}};
            return r;
        });
        server.on("GET", "/frame.html", [](const test::HttpRequest&) {
            auto r = test::HttpReply::text(
                200,
                "<html><body><script>"
                "window.__HALVRIN__.core.invoke('echo', {v: 1}).then("
                "v => parent.postMessage({ok: true, value: v}, '*'),"
                "e => parent.postMessage({ok: false, value: e}, '*'));"
                "</script></body></html>");
            r.headers = {{"Content-Type", "text/html"}};
            return r;
        });
        return true;
    }();
    (void)once;
    return server;
}

WindowSpec window(std::string label, std::string url, std::string title) {
    WindowSpec w;
    w.label = std::move(label);
    w.url = std::move(url);
    w.title = std::move(title);
    return w;
}

ManifestCatalogue store_catalogue() {
    ManifestCatalogue c;
    PermissionManifest m;
    m.permissions["allow-get"] = Permission{"allow-get", {"get"}, {}};
    c["store"] = std::move(m);
    return c;
}

struct Suite : ::testing::Test {
    static inline std::unique_ptr<App> app;
    static inline std::shared_ptr<Authority> authority;
    static inline std::atomic<int> sync_calls_off_main{0};
    static inline std::vector<WindowEvent::Kind> destroyed;
    static inline std::vector<std::string> loaded;

    static void SetUpTestSuite() {
        ResolvedGrants grants;
        CommandGrant g;
        g.windows = {*LabelPattern::compile("main"), *LabelPattern::compile("hub")};
        for (auto c : {"listen", "unlisten", "emit", "emit_to"}) grants.allowed[std::string("plugin:event|") + c] = {g};
        authority = std::make_shared<Authority>(store_catalogue(), std::move(grants));

        AppConfig config;
        config.ephemeral = true;
        config.window_icon = Image{std::vector<std::uint8_t>(3 * 2 * 4, 0xC8), 3, 2};
        // The remote site may frame app pages here, so that what keeps a
        // framed app page from the app's authority is the bridge alone.
        config.asset_policy.csp =
            "default-src 'self'; script-src 'self' halvrin:; style-src 'self'; "
            "frame-src 'self' blob: data: http://127.0.0.1:*; frame-ancestors 'self' http://127.0.0.1:*;";
        auto created = App::create(std::move(config), InterfaceAssets(packed().table, packed().scripts, {}),
                                   [](std::string_view cmd, const Caller& c) { return authority->check(cmd, c); });
        ASSERT_TRUE(created.ok()) << created.error();
        app = std::move(*created);

        app->router().set_command_handler([](InvokeRequest& req, const Responder& res) {
            if (!rt::on_main_thread()) ++sync_calls_off_main;
            if (req.command == "echo") {
                res.resolve(nlohmann::json{{"args", req.args}, {"window", req.caller.window}, {"local", req.caller.local}});
                return true;
            }
            if (req.command == "later") {
                // Answered from a worker thread, as an asynchronous command is.
                asio::post(rt::Runtime::global().io(), [res, n = req.args.value("n", 0)] { res.resolve(n * 2); });
                return true;
            }
            if (req.command == "refuse") {
                res.reject("the handler's own error");
                return true;
            }
            if (req.command == "bytes") {
                res.resolve(req.raw ? static_cast<int>(req.raw->size()) : -1);
                return true;
            }
            return false;
        });
        ipc::Dispatcher store;
        (void)store.add(ipc::Sync<ipc::NoArgs>{"get"},
                        [](const ipc::NoArgs&) -> Result<nlohmann::json> { return "stored value"; });
        app->router().add_plugin("store", store);
        app->set_window_event_handler([](AppHandle&, WindowEvent& e) {
            if (e.kind == WindowEvent::Kind::close_requested && e.label == "sticky") e.prevent_close = true;
            if (e.kind == WindowEvent::Kind::destroyed) destroyed.push_back(e.kind);
        });
        app->set_page_load_handler([](std::string_view label, std::string_view) { loaded.emplace_back(label); });

        WindowSpec main = window("main", "index.html", "Main");
        main.width = 640;
        main.height = 480;
        main.min_width = 320;
        main.min_height = 240;
        main.center = true;
        WindowSpec hub = window("hub", "other.html", "Hub");
        hub.visible = false;
        ASSERT_TRUE(app->start({main, hub}, nullptr).ok());
        ASSERT_TRUE(wait_loaded("main"));
        ASSERT_TRUE(wait_loaded("hub"));
    }

    static void TearDownTestSuite() { app.reset(); }

    static bool wait_loaded(const std::string& label) {
        return app->run_until([&] { return std::find(loaded.begin(), loaded.end(), label) != loaded.end(); }, kWait);
    }

    static void load(const std::string& label, const std::string& url) {
        loaded.clear();
        ASSERT_TRUE(app->navigate_window(label, url).ok());
        ASSERT_TRUE(wait_loaded(label)) << url;
    }

    // Runs an async function body in the page and waits for its JSON value.
    static nlohmann::json js(const std::string& label, const std::string& body) {
        std::optional<Result<nlohmann::json>> out;
        app->run_script(label, body, [&](Result<nlohmann::json> r) { out.emplace(std::move(r)); });
        EXPECT_TRUE(app->run_until([&] { return out.has_value(); }, kWait)) << body;
        if (!out) return nullptr;
        EXPECT_TRUE(out->ok()) << out->error();
        return out->ok() ? out->value() : nullptr;
    }

    // The outcome of one call from the page: {"ok":…, "value":…}.
    static nlohmann::json call(const std::string& label, const std::string& command, const std::string& args_js) {
        return js(label, "try { return {ok: true, value: await window.__HALVRIN__.core.invoke(" +
                             nlohmann::json(command).dump() + ", " + args_js +
                             ")}; } catch (e) { return {ok: false, value: e}; }");
    }
};

TEST_F(Suite, OwnPagesCallCommandsAndGetOneAnswerEach) {
    load("main", "index.html");
    struct Case {
        std::string command;
        std::string args;
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"echo", "{a: 1, s: 'ü'}",
         {{"ok", true}, {"value", {{"args", {{"a", 1}, {"s", "ü"}}}, {"window", "main"}, {"local", true}}}}},
        {"echo", "undefined", {{"ok", true}, {"value", {{"args", nlohmann::json::object()}, {"window", "main"}, {"local", true}}}}},
        {"later", "{n: 21}", {{"ok", true}, {"value", 42}}},
        {"refuse", "{}", {{"ok", false}, {"value", "the handler's own error"}}},
        {"bytes", "new Uint8Array([1, 2, 3])", {{"ok", true}, {"value", 3}}},
        {"no_such_command", "{}", {{"ok", false}, {"value", "Command no_such_command not found"}}},
        {"plugin:store|get", "{}", {{"ok", false}, {"value", "Command plugin:store|get not allowed by ACL"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(call("main", c.command, c.args), c.expected) << c.command;

    // Many calls in flight at once each get their own answer.
    auto many = js("main",
                   "const r = await Promise.all([...Array(40).keys()].map(n => "
                   "window.__HALVRIN__.core.invoke(n % 2 ? 'later' : 'echo', {n})));"
                   "return r.map((v, n) => n % 2 ? v === n * 2 : v.args.n === n).every(x => x);");
    EXPECT_EQ(many, true);
    EXPECT_EQ(sync_calls_off_main.load(), 0);

    // A name that is no valid text is no command's name, shown as it was
    // sent; the page's web process keeps running.
    EXPECT_EQ(js("main", "try { return await window.__HALVRIN__.core.invoke('\\ud800x'); } catch (e) { return e; }"),
              "Command \\ud800x not found");
    EXPECT_EQ(call("main", "echo", "{}")["ok"], true);
}

TEST_F(Suite, PagesAreServedWithTheirPolicyEnforced) {
    load("main", "csp.html");
    auto seen = js("main",
                   "const s = document.createElement('script'); s.textContent = 'window.injectedRan = true';"
                   "document.body.appendChild(s);"
                   "await new Promise(r => setTimeout(r, 200));"
                   "return {ok: !!window.okRan, inline: !!window.inlineRan, handler: !!window.handlerRan,"
                   "        injected: !!window.injectedRan, api: typeof window.__HALVRIN__.core.invoke};");
    EXPECT_EQ(seen, nlohmann::json({{"ok", true}, {"inline", false}, {"handler", false}, {"injected", false},
                                    {"api", "function"}}));
    // Unknown paths fall back to the main page.
    load("main", "mail/inbox");
    EXPECT_EQ(js("main", "return document.title;"), "main page");
}

TEST_F(Suite, RemotePagesGetNoOwnCommandsAndOnlyGrantedPluginCommands) {
    load("main", site().url("/remote.html"));
    EXPECT_EQ(call("main", "echo", "{}"), nlohmann::json({{"ok", false}, {"value", "Command echo not allowed by ACL"}}));
    EXPECT_EQ(call("main", "no_such_command", "{}"),
              nlohmann::json({{"ok", false}, {"value", "Command no_such_command not allowed by ACL"}}));
    EXPECT_EQ(js("main",
                 "try { await window.__HALVRIN__.event.listen('mail-new', () => {}); return 'listening'; }"
                 "catch (e) { return e; }"),
              "Command plugin:event|listen not allowed by ACL");
    EXPECT_EQ(call("main", "plugin:store|get", "{}"),
              nlohmann::json({{"ok", false}, {"value", "Command plugin:store|get not allowed by ACL"}}));

    // A run-time grant for this origin in this window lets the one command through.
    Capability cap;
    cap.identifier = "test-remote";
    cap.windows = {"main"};
    cap.remote_urls = {site().base_url() + "/*"};
    cap.permissions = {"store:allow-get"};
    ASSERT_TRUE(authority->add_capability(cap).ok());
    EXPECT_EQ(call("main", "plugin:store|get", "{}"), nlohmann::json({{"ok", true}, {"value", "stored value"}}));
    EXPECT_EQ(call("main", "echo", "{}"), nlohmann::json({{"ok", false}, {"value", "Command echo not allowed by ACL"}}));
}

TEST_F(Suite, ARemoteFrameInsideAnOwnPageIsRefused) {
    load("main", "frame.html");
    auto reply = js("main",
                    "const got = new Promise(r => window.addEventListener('message', e => r(e.data), {once: true}));"
                    "document.getElementById('f').src = " +
                        nlohmann::json(site().url("/frame.html")).dump() + "; return await got;");
    EXPECT_EQ(reply, nlohmann::json({{"ok", false}, {"value", "Command echo not allowed by ACL"}}));

    // The same page in a frame of its own origin answers; sandboxed, it is
    // refused (its origin is opaque; the policy lets its script load).
    for (auto [sandbox, expected] : {std::pair{"", true}, {"allow-scripts", false}}) {
        load("main", "frame.html");
        auto r = js("main", std::string("const got = new Promise(r => window.addEventListener('message', e => r(e.data), "
                                         "{once: true}));"
                                         "const f = document.getElementById('f');") +
                                (*sandbox ? "f.sandbox = 'allow-scripts';" : "") +
                                "f.src = '/sandboxed.html'; return await got;");
        EXPECT_EQ(r["ok"], expected) << sandbox << ": " << r.dump();
        if (!expected) {
            EXPECT_EQ(r["value"], "Command echo not allowed by ACL");
        }
    }
}

// A remote page keeps the function of one of its frames and sends the frame
// to an app page; the app page itself, framed by the remote page, calls too.
TEST_F(Suite, AFramesOldDocumentAndAFramedAppPageGetNoAppAuthority) {
    load("main", site().url("/remote.html"));
    auto seen = js("main", R"JS(
const loaded = f => new Promise(r => f.addEventListener('load', r, {once: true}));
const settle = p => p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));
const f = document.createElement('iframe');
f.src = '/remote.html';
document.body.appendChild(f);
await loaded(f);
const kept = f.contentWindow.__HALVRIN__.core.invoke;
const reported = new Promise(r => window.addEventListener('message', e => r(e.data), {once: true}));
f.src = 'halvrin://localhost/sandboxed.html';
await loaded(f);
return {kept: await settle(kept('echo', {})), framed: await reported};
)JS");
    EXPECT_EQ(seen["kept"], nlohmann::json({{"ok", false}, {"value", "the calling document has left its frame"}}))
        << seen.dump();
    EXPECT_EQ(seen["framed"], nlohmann::json({{"ok", false}, {"value", "Command echo not allowed by ACL"}}))
        << seen.dump();
}

// Frames inside an app page: the app's own documents (about:blank, srcdoc)
// speak for the app; an opaque data: document, an app page below a remote
// frame and a frame taken out of its page do not.
TEST_F(Suite, FramesInsideAnAppPageAreLocalOnlyWhenEveryFrameAboveIsAnAppPage) {
    struct Case {
        const char* name;
        const char* setup;  // makes frame `f` and resolves `out` with what its call got
        nlohmann::json expected;
    };
    const nlohmann::json local = {{"ok", true}, {"value", {{"args", nlohmann::json::object()}, {"window", "main"}, {"local", true}}}};
    const nlohmann::json refused = {{"ok", false}, {"value", "Command echo not allowed by ACL"}};
    const Case cases[] = {
        {"about:blank", "f.src = 'about:blank'; await loaded(f); out = settle(f.contentWindow.__HALVRIN__.core.invoke('echo'));", local},
        {"srcdoc", "f.srcdoc = '<p>x</p>'; await loaded(f); out = settle(f.contentWindow.__HALVRIN__.core.invoke('echo'));", local},
        {"data:", "out = reported; f.src = 'data:text/html,<script src=\"halvrin://localhost/report.js\"></script>';", refused},
        {"app page below a remote frame", "out = reported; f.src = NEST;", refused},
        {"removed frame",
         "f.src = 'about:blank'; await loaded(f); const inv = f.contentWindow.__HALVRIN__.core.invoke;"
         "f.remove(); out = settle(inv('echo'));",
         refused},
    };
    for (const auto& c : cases) {
        load("main", "index.html");
        std::string setup = c.setup;
        if (auto at = setup.find("NEST"); at != std::string::npos) {
            setup.replace(at, 4, nlohmann::json(site().url("/nest.html")).dump());
        }
        auto got = js("main", std::string(R"JS(
const loaded = f => new Promise(r => f.addEventListener('load', r, {once: true}));
const settle = p => p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));
const reported = new Promise(r => window.addEventListener('message', e => r(e.data), {once: true}));
const f = document.createElement('iframe');
document.body.appendChild(f);
let out;
)JS") + setup + "\nreturn await out;");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(Suite, EventsReachOnlyListeningAppPages) {
    load("main", "index.html");
    load("hub", "other.html");
    auto listen = [](const std::string& label) {
        return js(label,
                  "window.got = []; await window.__HALVRIN__.event.listen('mail-new', e => window.got.push(e.payload));"
                  "return true;");
    };
    ASSERT_EQ(listen("main"), true);

    app->emit("mail-new", nlohmann::json{{"accountId", "a1"}, {"count", 2}});
    app->emit("mail-outbox", nlohmann::json{{"x", 1}});  // nobody listens
    // From a worker thread too.
    std::thread([] { app->emit_to("main", "mail-new", nlohmann::json{{"accountId", "a2"}}); }).join();
    app->emit_to("hub", "mail-new", nlohmann::json{{"accountId", "not for main"}});
    EXPECT_EQ(js("main", "for (let i = 0; i < 200 && window.got.length < 2; i++) await new Promise(r => setTimeout(r, 20));"
                         "await new Promise(r => setTimeout(r, 100)); return window.got;"),
              nlohmann::json::parse(R"([{"accountId":"a1","count":2},{"accountId":"a2"}])"));

    // Unlistening stops delivery; a page that goes away takes its listeners along.
    js("main", "window.got = []; const stop = await window.__HALVRIN__.event.listen('deep-link', e => window.got.push(1));"
               "await stop(); return true;");
    app->emit("deep-link", "x");
    EXPECT_TRUE(app->router().events().targets("deep-link").empty());
    load("main", "other.html");
    EXPECT_TRUE(app->router().events().targets("mail-new").empty());

    // A page emits to another window's listeners through the checked command.
    ASSERT_EQ(listen("hub"), true);
    EXPECT_EQ(call("main", "plugin:event|emit_to", "{target: 'hub', event: 'mail-new', payload: 7}"),
              nlohmann::json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(js("hub", "for (let i = 0; i < 200 && !window.got.length; i++) await new Promise(r => setTimeout(r, 20));"
                        "return window.got;"),
              nlohmann::json::array({7}));
}

TEST_F(Suite, AutomationIsOffUnlessAsked) {
    auto* view = Native::webview(*app, "main");
    EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)));
    EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(view));
}

TEST_F(Suite, WindowRegistry) {
    EXPECT_TRUE(app->has_window("main"));
    EXPECT_FALSE(app->has_window("nope"));
    EXPECT_FALSE(gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(Native::webview(*app, "hub")))));
    EXPECT_TRUE(gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(Native::webview(*app, "main")))));

    WindowSpec spec = window("sticky", "other.html", "Sticky");
    ASSERT_TRUE(app->create_window(spec).ok());
    auto again = app->create_window(spec);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a window with label `sticky` already exists");
    ASSERT_TRUE(app->hide_window("sticky").ok());
    ASSERT_TRUE(app->show_window("sticky").ok());

    // The close-request hook keeps the window; closing it for good destroys it.
    auto* top = gtk_widget_get_toplevel(GTK_WIDGET(Native::webview(*app, "sticky")));
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    gboolean kept = FALSE;
    g_signal_emit_by_name(top, "delete-event", ev, &kept);
    gdk_event_free(ev);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(app->has_window("sticky"));

    destroyed.clear();
    ASSERT_TRUE(app->close_window("sticky").ok());
    EXPECT_FALSE(app->has_window("sticky"));
    EXPECT_EQ(destroyed.size(), 1u);
    auto labels = app->window_labels();
    EXPECT_EQ(labels, (std::vector<std::string>{"hub", "main"}));
    EXPECT_EQ(app->show_window("sticky").error(), "window not found: sticky");
}

// What the shell does to windows through the handle: the address shown,
// navigation, unminimising, and a start script for one window alone.
TEST_F(Suite, WindowOperationsOfTheHandle) {
    load("main", "index.html");
    EXPECT_EQ(app->window_url("main").value_or(""), "halvrin://localhost/index.html");
    EXPECT_EQ(app->window_url("nope").error(), "window not found: nope");
    EXPECT_EQ(app->navigate_window("nope", "index.html").error(), "window not found: nope");
    ASSERT_TRUE(app->unminimize_window("main").ok());
    EXPECT_EQ(app->unminimize_window("nope").error(), "window not found: nope");
    EXPECT_TRUE(app->window_visible("main"));
    EXPECT_FALSE(app->window_visible("hub"));

    loaded.clear();
    WindowSpec scripted = window("scripted", "other.html", "Scripted");
    scripted.init_script = "window.fromStart = (window.fromStart || 0) + 41 + (window.__HALVRIN__ ? 1 : 0);";
    ASSERT_TRUE(app->create_window(scripted).ok());
    ASSERT_TRUE(wait_loaded("scripted"));
    // It ran once, after the framework's API script, in this window only.
    EXPECT_EQ(js("scripted", "return window.fromStart;"), 42);
    EXPECT_EQ(js("main", "return window.fromStart ?? null;"), nullptr);
    EXPECT_EQ(call("scripted", "echo", "{v: 3}"),
              nlohmann::json({{"ok", true}, {"value", {{"args", {{"v", 3}}}, {"window", "scripted"}, {"local", true}}}}));
    // It comes back with every document of the window.
    load("scripted", "index.html");
    EXPECT_EQ(js("scripted", "return window.fromStart;"), 42);
    ASSERT_TRUE(app->close_window("scripted").ok());
}

// A key press as the keyboard would deliver it to the window.
void press(GtkWidget* window, guint keyval, GdkModifierType state) {
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = state;
    ev->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n)) {
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
    }
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "key-press-event", ev, &handled);
    gdk_event_free(ev);
}

// The functions a window manager is told it may offer (_MOTIF_WM_HINTS);
// nullopt when the window sets none.
std::optional<long> wm_functions(GtkWidget* window) {
    GdkAtom type;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern_static_string("_MOTIF_WM_HINTS"), GDK_NONE, 0,
                          5, FALSE, &type, &format, &length, &data)) {
        return std::nullopt;
    }
    const auto* hints = reinterpret_cast<const long*>(data);
    std::optional<long> out;
    if (format == 32 && length >= static_cast<gint>(2 * sizeof(long)) && (hints[0] & 1)) out = hints[1];
    g_free(data);
    return out;
}

// The window settings the framework applies: the icon of every window, the
// zoom keys only where they are on, and the window manager's maximise,
// minimise and close functions taken away where the settings say so.
TEST_F(Suite, WindowSettingsAreApplied) {
    for (const char* label : {"main", "hub"}) {
        GdkPixbuf* icon = gtk_window_get_icon(Native::window(*app, label));
        ASSERT_NE(icon, nullptr) << label;
        EXPECT_EQ(gdk_pixbuf_get_width(icon), 3);
        EXPECT_EQ(gdk_pixbuf_get_height(icon), 2);
        EXPECT_EQ(gdk_pixbuf_read_pixels(icon)[0], 0xC8);
    }

    WindowSpec zoomy = window("zoomy", "other.html", "Zoomy");
    zoomy.zoom_hotkeys = true;
    WindowSpec fixed = window("fixed", "other.html", "Fixed");
    fixed.maximizable = false;
    fixed.minimizable = false;
    fixed.closable = false;
    ASSERT_TRUE(app->create_window(zoomy).ok());
    ASSERT_TRUE(app->create_window(fixed).ok());
    ASSERT_TRUE(wait_loaded("zoomy"));
    auto* zoomy_top = GTK_WIDGET(Native::window(*app, "zoomy"));
    auto* main_top = GTK_WIDGET(Native::window(*app, "main"));
    struct Step {
        guint key;
        GdkModifierType state;
        double zoom;
    };
    const Step steps[] = {
        {GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), 1.1},
        {GDK_KEY_equal, GDK_CONTROL_MASK, 1.2},
        {GDK_KEY_minus, GDK_CONTROL_MASK, 1.1},
        {GDK_KEY_plus, GdkModifierType(0), 1.1},  // no Ctrl: a key for the page
        {GDK_KEY_0, GDK_CONTROL_MASK, 1.0},
        {GDK_KEY_minus, GDK_CONTROL_MASK, 0.9},
    };
    for (const auto& step : steps) {
        press(zoomy_top, step.key, step.state);
        press(main_top, step.key, step.state);
        EXPECT_NEAR(webkit_web_view_get_zoom_level(Native::webview(*app, "zoomy")), step.zoom, 1e-9) << step.key;
        EXPECT_EQ(webkit_web_view_get_zoom_level(Native::webview(*app, "main")), 1.0);
    }

    constexpr long kAll = 1, kMinimize = 8, kMaximize = 16, kClose = 32;
    auto fixed_functions = wm_functions(GTK_WIDGET(Native::window(*app, "fixed")));
    ASSERT_TRUE(fixed_functions.has_value());
    // "All but": maximise, minimise and close are the ones taken away.
    EXPECT_EQ(*fixed_functions, kAll | kMinimize | kMaximize | kClose);
    auto main_functions = wm_functions(main_top);
    EXPECT_TRUE(!main_functions || *main_functions == kAll) << *main_functions;

    ASSERT_TRUE(app->close_window("zoomy").ok());
    ASSERT_TRUE(app->close_window("fixed").ok());
}

}  // namespace
}  // namespace halvrin::fw::gtk
