// The pages' framework API on the real program, driven by WebKitWebDriver:
// the plug-in objects of the global API scripts, a handler behind every
// command the permission table grants "main" and "hub", the groups called
// from both windows, the same calls refused to a remote page, and hostile
// arguments refused without a change.
#include "app/config/config_record.hpp"
#include "app/config/context.hpp"
#include "support/https_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace halvrin::app {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv";
// Used both to find the window and as the expected location.pathname, so it has to match the
// page's path exactly.
constexpr const char* kMain = "/index.html";
constexpr const char* kHub = "/hub/index.html";

// `settle` turns a call into {"ok":…,"value":…} and gives up after 5 s.
constexpr const char* kHelpers = R"JS(
const done = arguments[arguments.length - 1];
const sleep = ms => new Promise(r => setTimeout(r, ms));
const settle = p => Promise.race([
  p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e})),
  sleep(5000).then(() => ({ok: false, value: 'no answer'}))]);
const api = window.__HALVRIN__;
)JS";

// Builds the shape that settle produces, for whole-value comparison. Braces passed in become an
// object when each element is a pair starting with a string, as in {{"x", 0}, {"y", 0}}, and an
// array otherwise, as in {"hub", "main"}.
Json ok(Json v) { return {{"ok", true}, {"value", std::move(v)}}; }
// The text has to match completely, since settle hands a rejection's value on unchanged.
Json refused(const std::string& text) { return {{"ok", false}, {"value", text}}; }
// The refusal of the permission check, as opposed to "not found", which is the answer for a
// command that is permitted but has no handler.
std::string acl(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

// One program, one home folder and one small web site serve the whole suite. Windows, titles and
// stores therefore carry over from test to test, which is why tests put back what they change and
// why some expectations depend on the order. Each check runs a script in the window chosen last by
// on(), and its outcome returns as JSON data, refusals included.
struct PageApi : ::testing::Test {
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::unique_ptr<test::WebDriver> driver;
    static inline std::unique_ptr<test::HttpsServer> site;

    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("halvrin-page-api");
        for (const char* d : {"data", "config", "cache"}) std::filesystem::create_directories(home->path() / d);
        // The three variables have to be set before start(), as the program takes its folders from
        // the environment it is started with. They stay set, so a restarted program finds the same
        // files.
        setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home->path() / "cache").c_str(), 1);
        // Plain HTTP is enough here; what matters is that the page comes from outside the app.
        site = std::make_unique<test::HttpsServer>(test::HttpsServer::Options{.tls = false});
        site->on("GET", "/remote.html", [](const test::HttpRequest&) {
            auto r = test::HttpReply::text(200, "<html><body>remote</body></html>");
            // Replaces the reply's headers, so that the browser takes the body for an HTML page.
            r.headers = {{"Content-Type", "text/html"}};
            return r;
        });
        start();
    }

    // Kept apart from the set-up so that the restart test can start a second program on the same
    // home folder.
    static void start() {
        auto d = test::start_program(kBinary);
        ASSERT_TRUE(d.ok()) << d.error();
        driver = std::move(*d);
    }

    static void TearDownTestSuite() {
        // There is no session to end if the start failed. The home folder goes last, after the
        // program that writes to it.
        if (driver) {
            EXPECT_TRUE(driver->delete_session().ok());
        }
        driver.reset();
        site.reset();
        home.reset();
    }

    // Makes the window showing `path` the driven one, on an app page.
    static void on(const char* path) {
        auto s = test::switch_to_page(*driver, path);
        ASSERT_TRUE(s.ok()) << s.error();
    }

    // The arguments travel as script arguments instead of being pasted into the script text, so no
    // value needs quoting. A refusal comes back as data through settle and does not count as a
    // script failure.
    static Json call(const std::string& command, Json args = Json::object()) {
        return run("settle(api.core.invoke(arguments[0], arguments[1])).then(done);", {command, std::move(args)});
    }

    // The helpers are put in front of the body, which has to call done itself or the script never
    // finishes. If the driver fails, the result is a JSON null, which equals neither ok() nor
    // refused().
    static Json run(const std::string& body, Json args = Json::array()) {
        auto r = driver->execute_async(std::string(kHelpers) + body, std::move(args));
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : nullptr;
    }

    // Read from the same configuration record the tests expect the program to use, so the expected
    // paths follow a change of the identifier.
    static std::string identifier() { return config::build_config_record().identifier; }
    static std::filesystem::path data_dir() { return home->path() / "data" / identifier(); }

    // Parses with exceptions switched off: a missing or broken file gives a discarded value, for
    // which contains() is false, and the test fails with a message instead of an exception.
    static Json platform_file(const std::filesystem::path& p) {
        std::ifstream in(p);
        return Json::parse(in, nullptr, false);
    }
};

TEST_F(PageApi, EveryAppPageHasThePluginObjects) {
    for (const char* page : {kMain, kHub}) {
        on(page);
        // The objects, each with one function per command of its plug-in;
        // members a page's own scripts add beside them are the page's.
        auto shape = run(R"JS(
const out = {};
for (const k of Object.keys(api)) {
  if (Object.getOwnPropertyDescriptor(api, k).writable) continue;
  out[k] = Object.keys(api[k]).sort();
}
done(out);
)JS");
        // The script skips writable members, so the plug-in objects are recognised by being
        // read-only. It sorts the function names because JSON arrays compare in order, while the
        // order of object keys does not matter.
        EXPECT_EQ(shape, Json::parse(R"({
          "core": ["invoke"], "event": ["listen", "unlisten"],
          "autostart": ["disable", "enable", "isEnabled"],
          "deepLink": ["getCurrent", "isRegistered", "register", "unregister"],
          "dialog": ["message", "open", "save"],
          "notification": ["batch", "cancel", "checkPermissions", "createChannel", "deleteChannel", "getActive",
                           "getPending", "isPermissionGranted", "listChannels", "notify", "permissionState",
                           "registerActionTypes", "registerListener", "removeActive", "removeListener", "requestPermission", "show"],
          "shell": ["execute", "kill", "open", "spawn", "stdinWrite"],
          "store": ["clear", "delete", "entries", "get", "getStore", "has", "keys", "length", "load", "reload", "reset",
                    "save", "set", "values"],
          "windowState": ["filename", "restoreState", "saveWindowState"]})"))
            << page;
        // They call the commands, and only as far as the permission table goes.
        auto calls = run(R"JS(
(async () => {
  const out = {};
  out.set = await settle(api.store.set({path: 'objects.json', key: 'from', value: location.pathname}));
  out.get = await settle(api.store.get({path: 'objects.json', key: 'from'}));
  out.file = await settle(api.windowState.filename());
  out.dialog = await settle(api.dialog.open());
  out.link = await settle(api.deepLink.getCurrent());
  out.spawn = await settle(api.shell.spawn({program: 'sh'}));
  // A page cannot swap a plug-in's function for its own.
  try { api.store.get = () => 'forged'; } catch (e) {}
  out.forged = await settle(api.store.get({path: 'objects.json', key: 'from'}));
  return out;
})().then(done);
)JS");
        EXPECT_EQ(calls["set"], ok(nullptr)) << calls.dump();
        // The script stored its own location.pathname, so each window must read back its own path;
        // the hub's round overwrites the value of the main window.
        EXPECT_EQ(calls["get"], ok(page)) << calls.dump();
        EXPECT_EQ(calls["file"], ok(".window-state.json"));
        // This function and the next two exist on the page but their commands are not granted, so
        // the call reaches the permission check and is refused there.
        EXPECT_EQ(calls["dialog"], refused(acl("plugin:dialog|open")));
        EXPECT_EQ(calls["link"], refused(acl("plugin:deep-link|get_current")));
        EXPECT_EQ(calls["spawn"], refused(acl("plugin:shell|spawn")));
        // Still the stored path and not "forged": the assignment had no effect. The script wraps
        // it in try because strict code throws on writing to a read-only member.
        EXPECT_EQ(calls["forged"], ok(page));
    }
}

// Calls each command the permission table allows with the same mostly unfitting arguments. An
// error about those arguments is fine, as it proves that a handler ran; what fails the test is
// "not found" or silence.
TEST_F(PageApi, EveryGrantedCommandIsServedOrSaidToBeMissing) {
    on(kMain);
    auto ctx = config::generated_context(fw::InterfaceAssets{});
    auto keys = ctx.authority->allowed_keys();
    // Pinned on purpose: a command added to or taken from the permission table has to be accounted
    // for here and in the count of missing ones below.
    ASSERT_EQ(keys.size(), 142u);
    // A window that does not exist, so no action touches a real window.
    const Json args = {{"label", "no-such-window"}};
    std::size_t missing = 0;
    for (const auto& key : keys) {
        auto answer = call(key, args);
        // Cuts out the name between the seven characters of "plugin:" and the bar. In
        // "plugin:menu|new" the bar is at index 11, so four characters are taken: "menu".
        const auto plugin = key.substr(7, key.find('|') - 7);
        // These four groups are permitted but have no handler, so for them "not found" is the
        // expected answer.
        const bool left_out = plugin == "menu" || plugin == "tray" || plugin == "image" || plugin == "resources";
        if (left_out) {
            ++missing;
            EXPECT_EQ(answer, refused("Command " + key + " not found")) << key;
        } else {
            EXPECT_NE(answer, refused("Command " + key + " not found")) << key;
            // settle gives this text after 5 s, so a handler that never replies is caught as well.
            EXPECT_NE(answer["value"], "no answer") << key;
        }
    }
    // 40 of the 142, which leaves 102 commands with a handler behind them.
    EXPECT_EQ(missing, 40u);
    // The developer tools opened by the sweep are closed again.
    EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"), ok(nullptr));
    (void)call("plugin:autostart|disable");
}

// Runs the same questions from both windows. It relies on the windows' original titles and on
// there being just two of them, so it belongs before the test that creates a third.
TEST_F(PageApi, AppPathAndWindowAnswerMainAndHub) {
    const std::string data = home->path() / "data";
    const std::string config_dir = home->path() / "config";
    struct Window {
        const char* page;
        const char* label;
        const char* title;
    };
    for (auto w : {Window{kMain, "main", "Halvrin.Dorv"}, Window{kHub, "hub", "Halvrin Hub"}}) {
        on(w.page);
        EXPECT_EQ(call("plugin:app|version"), ok("1.6.15")) << w.label;
        EXPECT_EQ(call("plugin:app|name"), ok("Halvrin Dorv"));
        EXPECT_EQ(call("plugin:app|identifier"), ok(identifier()));
        EXPECT_EQ(call("plugin:app|bundle_type"), ok("msi"));
        EXPECT_EQ(call("plugin:app|supports_multiple_windows"), ok(true));
        EXPECT_EQ(call("plugin:app|register_listener", {{"event", "resumed"}, {"handler", 1}}), ok(nullptr));
        // The folder can be given by name, as here, or by number, as in the next call, and an
        // optional path is appended to it. App folders end in the identifier, while the plain
        // "config" below does not.
        EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "appData"}}), ok(data + "/" + identifier()));
        EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 13}, {"path", "a/b.json"}}),
                  ok(config_dir + "/" + identifier() + "/a/b.json"));
        EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "config"}}), ok(config_dir));
        // The parts are joined and then normalised: ".." removes the "x" before it.
        EXPECT_EQ(call("plugin:path|join", {{"paths", {"/srv", "x", "..", "y.txt"}}}), ok("/srv/y.txt"));
        EXPECT_EQ(call("plugin:path|basename", {{"path", "/srv/y.txt"}, {"ext", ".txt"}}), ok("y"));
        // The calling window is the one a command without a label acts on.
        EXPECT_EQ(call("plugin:window|title"), ok(w.title));
        // The hub is listed although it starts out hidden; the labels come in alphabetical order.
        EXPECT_EQ(call("plugin:window|get_all_windows"), ok({"hub", "main"}));
        EXPECT_EQ(call("plugin:webview|get_all_webviews")["value"].size(), 2u);
        EXPECT_EQ(call("plugin:window|is_decorated"), ok(true));
        EXPECT_EQ(call("plugin:window|scale_factor"), ok(1));
        EXPECT_EQ(call("plugin:window|available_monitors")["value"].size(), 1u);
        // The point (10, 10) lies on the one monitor of 1280 by 800, while x = 5000 in the next
        // check is beyond it and gives null instead of an error.
        EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}})["value"]["size"],
                  Json({{"width", 1280}, {"height", 800}}));
        EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 10}}), ok(nullptr));
        EXPECT_EQ(call("plugin:window|activity_name"), ok(nullptr));
        auto theme = call("plugin:window|theme");
        // Either is accepted, since the theme depends on the system the test runs on.
        EXPECT_TRUE(theme["value"] == "light" || theme["value"] == "dark") << theme;
        // Start at login: an XDG autostart entry, there and gone again.
        const auto entry = home->path() / "config" / "autostart" / (identifier() + ".desktop");
        EXPECT_EQ(call("plugin:autostart|enable"), ok(nullptr));
        EXPECT_EQ(call("plugin:autostart|is_enabled"), ok(true));
        // The answer of is_enabled is checked against the file itself, both after enabling and
        // after disabling.
        EXPECT_TRUE(std::filesystem::exists(entry));
        EXPECT_EQ(call("plugin:autostart|disable"), ok(nullptr));
        EXPECT_EQ(call("plugin:autostart|is_enabled"), ok(false));
        EXPECT_FALSE(std::filesystem::exists(entry));
        // The shell opens web, mail and phone links only.
        EXPECT_EQ(call("plugin:shell|open", {{"path", "file:///etc/passwd"}}), refused("scheme not allowed: file"));
    }
}

// Changes the hub from the main window and looks at the result from the hub, then the other way
// round. The title and the hidden state are put back on the way, as later checks expect them.
TEST_F(PageApi, WindowStateRoundTripsFromBothWindows) {
    on(kMain);
    // The main window at its configured size, the hub built hidden.
    EXPECT_EQ(call("plugin:window|inner_size"), ok({{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(call("plugin:window|inner_size", {{"label", "hub"}}), ok({{"width", 1100}, {"height", 750}}));
    EXPECT_EQ(call("plugin:window|is_visible", {{"label", "hub"}}), ok(false));
    EXPECT_EQ(call("plugin:window|show", {{"label", "hub"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:window|is_visible", {{"label", "hub"}}), ok(true));
    // The label picks the window to act on, so the main window can change the hub; a title outside
    // ASCII has to survive the trip too.
    EXPECT_EQ(call("plugin:window|set_title", {{"label", "hub"}, {"value", "Hub – von main"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:window|title", {{"label", "hub"}}), ok("Hub – von main"));
    EXPECT_EQ(call("plugin:window|is_minimized"), ok(false));
    EXPECT_EQ(call("plugin:window|is_fullscreen"), ok(false));
    // Refused by the permission check, so the unfitting value 1 never matters.
    EXPECT_EQ(call("plugin:window|set_size", {{"value", 1}}), refused(acl("plugin:window|set_size")));
    EXPECT_EQ(call("plugin:webview|webview_size"), ok({{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(call("plugin:webview|webview_position"), ok({{"x", 0}, {"y", 0}}));

    on(kHub);
    EXPECT_EQ(call("plugin:window|title"), ok("Hub – von main"));
    // Puts the title back, now without a label, which makes it act on the calling window; the main
    // window checks it further down.
    EXPECT_EQ(call("plugin:window|set_title", {{"value", "Halvrin Hub"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:window|is_visible"), ok(true));
    EXPECT_EQ(call("plugin:window|set_focus"), ok(nullptr));
    // The hub opens a window of its own, then closes it as its button would.
    EXPECT_EQ(call("plugin:window|create", {{"options", {{"label", "notes"}, {"url", "hub/index.html?notes"},
                                                         {"title", "Notizen"}, {"width", 500}, {"height", 400}}}}),
              ok(nullptr));
    // The app's page in a window of the page's own: the program's commands
    // answer it, the plug-in commands of "main" and "hub" do not.
    on("/hub/index.html?notes");
    EXPECT_EQ(call("plugin:window|title"), refused(acl("plugin:window|title")));
    EXPECT_EQ(call("plugin:store|get", {{"path", "objects.json"}, {"key", "from"}}), refused(acl("plugin:store|get")));
    // A command of the program itself, without the "plugin:" prefix, so the permissions of the
    // window's label do not stop it.
    EXPECT_EQ(call("get_system_info")["ok"], true);
    on(kHub);
    EXPECT_EQ(call("plugin:window|get_all_windows"), ok({"hub", "main", "notes"}));
    EXPECT_EQ(call("plugin:window|title", {{"label", "notes"}}), ok("Notizen"));
    EXPECT_EQ(call("plugin:window|inner_size", {{"label", "notes"}}), ok({{"width", 500}, {"height", 400}}));
    // Labels are unique: a second window under a label in use is refused and the first stays as it
    // is.
    EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", {{"label", "notes"}}}}),
              refused("a window with label `notes` already exists"));
    EXPECT_EQ(call("plugin:window|close", {{"label", "notes"}}), ok(nullptr));
    // The closed window can still be asked about and answers that it is not visible, where an
    // unknown label would give an error.
    EXPECT_EQ(call("plugin:window|is_visible", {{"label", "notes"}}), ok(false));
    EXPECT_EQ(call("plugin:window|hide"), ok(nullptr));

    on(kMain);
    EXPECT_EQ(call("plugin:window|is_visible", {{"label", "hub"}}), ok(false));
    EXPECT_EQ(call("plugin:window|title", {{"label", "hub"}}), ok("Halvrin Hub"));
    // The kept state is written on request and put back without hiding.
    EXPECT_EQ(call("plugin:window-state|save_window_state", {{"flags", 63}}), ok(nullptr));
    // Read straight from disk, to show that the command really wrote the file and did not just
    // answer.
    auto saved = platform_file(data_dir() / ".window-state.json");
    ASSERT_TRUE(saved.contains("hub")) << saved.dump();
    // The hub was hidden when the state was saved, so the file says so; this is what makes the
    // restore below a real test.
    EXPECT_EQ(saved["hub"]["visible"], false);
    // Shown again before restoring. The saved state says hidden, and the hub must stay visible all
    // the same.
    EXPECT_EQ(call("plugin:window|show", {{"label", "hub"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:window-state|restore_state", {{"label", "hub"}, {"flags", 63}}), ok(nullptr));
    EXPECT_EQ(call("plugin:window|is_visible", {{"label", "hub"}}), ok(true));
    // Leaves the hub hidden, as it was at the start of the test.
    EXPECT_EQ(call("plugin:window|hide", {{"label", "hub"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:window-state|restore_state", {{"label", "nope"}, {"flags", 1}}),
              refused("window not found: nope"));
}

// Answers of every length come back whole and unchanged: short ones in the
// reply message, long ones by the way long answers take, either side of
// where one way ends and the other begins, with text of every kind.
TEST_F(PageApi, AnswersOfEveryLengthArriveUnchanged) {
    on(kMain);
    // Mixes what escaping or encoding could damage: quotes, a backslash, control characters,
    // markup, and characters of two, three and four bytes in UTF-8.
    const std::string piece = "Grüße \"zitiert\" \\ ✓ 😀 日本 \n\t\x01 <b>&amp;</b> ";
    // The two middle sizes lie 100 bytes below and above 64 KiB, the last is 3 MiB.
    for (const std::size_t size : {std::size_t{10}, std::size_t{64 * 1024 - 100}, std::size_t{64 * 1024 + 100},
                                   std::size_t{3 << 20}}) {
        // Grows by whole pieces until it reaches the size, so it may end slightly above it. A
        // piece has 53 bytes: for 65,436 it takes 1,235 of them, 65,455 bytes, and for 10 a single
        // one.
        std::string value;
        while (value.size() < size) value += piece;
        // For this size the mixed text is replaced by exactly 65,636 letters.
        const bool ascii = size == 64 * 1024 + 100;  // one long answer all ASCII
        if (ascii) value = std::string(size, 'a');
        EXPECT_EQ(call("plugin:store|set", {{"path", "sizes.json"}, {"key", "k"}, {"value", value}}), ok(nullptr));
        // Compared inside the page, which already has the original as an argument. On a mismatch
        // it reports just the flag, the type and the length, so a failure does not print
        // megabytes.
        auto back = run("settle(api.core.invoke('plugin:store|get', {path: 'sizes.json', key: 'k'}))"
                        ".then(r => done(r.ok && r.value === arguments[0] ? 'same' : [r.ok, typeof r.value, String(r.value).length]));",
                        {value});
        EXPECT_EQ(back, "same") << size;
    }
    // Empties the store, so the large values do not stay behind for later tests.
    EXPECT_EQ(call("plugin:store|clear", {{"path", "sizes.json"}}), ok(nullptr));
}

TEST_F(PageApi, EventsGoFromOneWindowToTheOther) {
    on(kHub);
    // The listener collects payloads in a variable of the hub's page, where they wait while the
    // driver is on the main window. It answers once listening is set up, so nothing is emitted too
    // early.
    EXPECT_EQ(run("api.event.listen('fw-api-ping', e => { (window.pings = window.pings || []).push(e.payload); })"
                  ".then(() => done(true), e => done(String(e)));"),
              true);
    on(kMain);
    // Sent to every window, so the hub gets it. Of the two addressed events that follow, the one
    // for "hub" must arrive and the one for "main" must not.
    EXPECT_EQ(call("plugin:event|emit", {{"event", "fw-api-ping"}, {"payload", {{"n", 1}}}}), ok(nullptr));
    EXPECT_EQ(call("plugin:event|emit_to", {{"target", "hub"}, {"event", "fw-api-ping"}, {"payload", 2}}), ok(nullptr));
    EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "fw-api-ping"}, {"payload", 3}}), ok(nullptr));
    on(kHub);
    // Waits up to 5 s for two payloads and then 200 ms more, so that a third one delivered by
    // mistake would still be seen.
    auto pings = run("(async () => { for (let i = 0; i < 50 && (window.pings || []).length < 2; i++) await sleep(100);"
                     " await sleep(200); return window.pings || []; })().then(done);");
    EXPECT_EQ(pings, Json::parse(R"([{"n": 1}, 2])"));
}

TEST_F(PageApi, NotificationsKeepWhatThePluginKeeps) {
    for (const char* page : {kMain, kHub}) {
        on(page);
        // The test session has no notification service.
        EXPECT_EQ(call("plugin:notification|is_permission_granted"), ok(false)) << page;
        EXPECT_EQ(call("plugin:notification|request_permission"), ok("denied"));
        EXPECT_EQ(call("plugin:notification|check_permissions"), ok({{"display", "denied"}}));
        EXPECT_EQ(call("plugin:notification|get_pending"), ok(Json::array()));
        EXPECT_EQ(call("plugin:notification|get_active"), ok(Json::array()));
        EXPECT_EQ(call("plugin:notification|create_channel", {{"channel", {{"id", "mail"}, {"name", "Mail"}}}}),
                  ok(nullptr));
        // Json::array states outright that a list with one object is meant, which nested braces
        // around a single element leave unclear.
        EXPECT_EQ(call("plugin:notification|list_channels"), ok(Json::array({{{"id", "mail"}, {"name", "Mail"}}})));
        // Removed again, so that the round for the second page can expect the same lists.
        EXPECT_EQ(call("plugin:notification|delete_channel", {{"id", "mail"}}), ok(nullptr));
        EXPECT_EQ(call("plugin:notification|list_channels"), ok(Json::array()));
        EXPECT_EQ(call("plugin:notification|notify", {{"body", "ohne Titel"}}),
                  refused("command notify missing required key title"));
        // With a title the arguments are fine, yet showing fails for want of a service. Just the
        // flag is checked, as the error text is not fixed here.
        auto shown = call("plugin:notification|notify", {{"title", "Neue Mail"}});
        EXPECT_EQ(shown["ok"], false) << shown;
    }
}

// Loads a foreign page into the main window itself. The label is still "main", so this shows that
// permission depends on where the page comes from as well as on the window.
TEST_F(PageApi, RemotePagesAreRefusedEveryGroup) {
    on(kMain);
    ASSERT_TRUE(test::open_page(*driver, site->url("/remote.html")).ok());
    // At least one call from each group. The menu command has no handler, yet it is refused by the
    // permission check and not as "not found", so the check comes before the search for a handler.
    const std::pair<std::string, Json> calls[] = {
        {"plugin:app|version", Json::object()},
        {"plugin:path|resolve_directory", {{"directory", "home"}}},
        {"plugin:window|title", Json::object()},
        {"plugin:window|set_title", {{"value", "remote"}}},
        {"plugin:window|create", {{"options", {{"label", "evil"}}}}},
        {"plugin:webview|get_all_webviews", Json::object()},
        {"plugin:store|get", {{"path", "objects.json"}, {"key", "from"}}},
        {"plugin:notification|notify", {{"title", "x"}}},
        {"plugin:window-state|save_window_state", {{"flags", 63}}},
        {"plugin:autostart|enable", Json::object()},
        {"plugin:shell|open", {{"path", "https://example.org/"}}},
        {"plugin:event|emit", {{"event", "mail-new"}}},
        {"plugin:menu|new", Json::object()},
    };
    for (const auto& [command, args] : calls) EXPECT_EQ(call(command, args), refused(acl(command))) << command;
    // The plug-in objects are there, and refused as well.
    EXPECT_EQ(run("settle(api.store.get({path: 'objects.json', key: 'from'})).then(done);"),
              refused(acl("plugin:store|get")));
    // The refused call to enable autostart left no entry behind.
    EXPECT_FALSE(std::filesystem::exists(home->path() / "config" / "autostart" / (identifier() + ".desktop")));
    // Brings the app's page back into the main window, which the following tests need. The title
    // then shows that the remote page's attempt to change it had no effect.
    ASSERT_TRUE(test::open_page(*driver, "halvrin://localhost/index.html").ok());
    EXPECT_EQ(call("plugin:window|title"), ok("Halvrin.Dorv"));
}

TEST_F(PageApi, HostileArgumentsAreRefusedAndChangeNothing) {
    on(kMain);
    // Store paths that climb out of the folder, are absolute, or name the parent folder itself.
    const std::pair<std::string, Json> cases[] = {
        {"plugin:store|set", {{"path", "../escape.json"}, {"key", "k"}, {"value", 1}}},
        {"plugin:store|load", {{"path", "/etc/passwd"}}},
        {"plugin:store|reload", {{"path", "a/../../b"}}},
        {"plugin:store|get", {{"path", ".."}, {"key", "k"}}},
    };
    for (const auto& [command, args] : cases) EXPECT_EQ(call(command, args), refused("invalid store path")) << args;
    // Stores are kept in data/<identifier>, so "../escape.json" would have landed one level up,
    // directly in data.
    EXPECT_FALSE(std::filesystem::exists(home->path() / "data" / "escape.json"));

    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "../../.ssh/id_rsa"}}),
              refused("cannot traverse directory, rewrite the path without the use of `../`"));
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "home"}, {"path", "/etc"}}),
              refused("path must be relative to the folder"));
    // Counts and lengths are limited too: 300 parts here, 5,000 characters in the next check.
    EXPECT_EQ(call("plugin:path|join", {{"paths", Json(std::vector<std::string>(300, "a"))}}),
              refused("invalid args `paths` for command `join`: too many paths"));
    EXPECT_EQ(call("plugin:path|normalize", {{"path", std::string(5000, 'a')}}),
              refused("invalid args `path` for command `normalize`: path too long"));
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", {{"deep", {1, 2}}}}}),
              refused("invalid args `directory` for command `resolve_directory`: unknown base directory"));

    // The error names the argument, the command, and both the expected and the found type, so a
    // page's author can see which value was wrong.
    EXPECT_EQ(call("plugin:window|set_title", {{"value", 5}}),
              refused("invalid args `value` for command `set_title`: expected a string, found integer `5`"));
    EXPECT_EQ(call("plugin:window|set_title", {{"value", std::string(1 << 20, 't')}}),
              refused("invalid args `value` for command `set_title`: title too long"));
    EXPECT_EQ(call("plugin:window|set_fullscreen", {{"value", "yes"}}),
              refused("invalid args `value` for command `set_fullscreen`: expected a boolean, found a string"));
    // A number far beyond any screen coordinate; the test asks for a refusal but not for a certain
    // text.
    EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 1e300}, {"y", 0}})["ok"], false);
    // None of the refused titles, the 1 MiB one included, has reached the window.
    EXPECT_EQ(call("plugin:window|title"), ok("Halvrin.Dorv"));
    // A page's window never takes a label of the program's, nor opens what is not a page.
    const std::pair<Json, std::string> windows[] = {
        {{{"label", "main"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "chat"}, {"url", "chat/index.html"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "app-dorv"}}, "invalid window option `label`: the label belongs to the program"},
        {{{"label", "x"}, {"url", "javascript:alert(1)"}}, "invalid window option `url`: scheme not allowed: javascript"},
        {{{"label", "x"}, {"url", "file:///etc/passwd"}}, "invalid window option `url`: scheme not allowed: file"},
        {{{"label", "x"}, {"width", -5}}, "invalid window option `width`: must lie between 1 and 16384"},
        {{{"label", std::string(100, 'x')}}, "invalid window option `label`: 1 to 64 letters, digits, '-', '/', ':' or '_'"},
    };
    for (const auto& [options, error] : windows) {
        EXPECT_EQ(call("plugin:window|create", {{"options", options}}), refused(error)) << options;
    }
    // A plain string in place of the options object gets an error of its own, as there is no
    // single option to name.
    EXPECT_EQ(call("plugin:window|create", {{"options", "main"}}), refused("invalid window options: expected an object"));
    // No refused window was created after all. "notes" is allowed because the window closed in an
    // earlier test may still be listed.
    for (const auto& label : call("plugin:window|get_all_windows")["value"]) {
        EXPECT_TRUE(label == "main" || label == "hub" || label == "notes") << label;
    }
    // A large value goes in and comes back whole.
    const std::string big(4 << 20, 'v');
    EXPECT_EQ(call("plugin:store|set", {{"path", "big.json"}, {"key", "k"}, {"value", big}}), ok(nullptr));
    auto back = run("settle(api.store.get({path: 'big.json', key: 'k'})).then(r => done(r.value.length));");
    // The value is pure ASCII, so the length JavaScript counts equals the number of bytes,
    // 4,194,304.
    EXPECT_EQ(back, big.size());
    EXPECT_EQ(call("plugin:store|clear", {{"path", "big.json"}}), ok(nullptr));
}

// Last: it ends the program and starts it again.
TEST_F(PageApi, StoreSetGetSaveReloadAcrossARestart) {
    on(kMain);
    // Both windows write to the same store under different keys, and the save is asked for by the
    // hub alone.
    EXPECT_EQ(call("plugin:store|set", {{"path", "restart.json"}, {"key", "from-main"}, {"value", {1, 2}}}), ok(nullptr));
    on(kHub);
    EXPECT_EQ(call("plugin:store|set", {{"path", "restart.json"}, {"key", "from-hub"}, {"value", "hub"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:store|save", {{"path", "restart.json"}}), ok(nullptr));
    // Reads the store back from its file, so the length of 2 shows that both windows' keys were
    // saved.
    EXPECT_EQ(call("plugin:store|reload", {{"path", "restart.json"}}), ok(nullptr));
    EXPECT_EQ(call("plugin:store|length", {{"path", "restart.json"}}), ok(2));

    // Ends the first program completely before start() launches the second on the same folders.
    ASSERT_TRUE(driver->delete_session().ok());
    driver.reset();
    start();
    on(kMain);
    // Asked before anything touches the store: the new program does not have it loaded yet, so the
    // answer is null. After the entries have been read, get_store gives the path instead.
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "restart.json"}}), ok(nullptr));
    for (const char* page : {kMain, kHub}) {
        on(page);
        // The entries come sorted by key, so the hub's is first although the main window wrote
        // earlier.
        EXPECT_EQ(call("plugin:store|entries", {{"path", "restart.json"}}),
                  ok(Json::parse(R"([["from-hub", "hub"], ["from-main", [1, 2]]])")))
            << page;
        EXPECT_EQ(call("plugin:store|get_store", {{"path", "restart.json"}}), ok("restart.json"));
    }
}

}  // namespace
}  // namespace halvrin::app
