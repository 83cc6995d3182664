// The page boundary of the real program, probed as a hostile page would probe
// it: the program is started by WebKitWebDriver with "--automation", a
// loopback HTTP server plays the remote site. A remote page must get no app
// authority through a function it kept from an earlier document of one of
// its frames; deep JSON, names and payloads with NUL or lone surrogates, and
// store file names too long to save are refused whole, and the program keeps
// running.
#include "app/config/config_record.hpp"
#include "support/https_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace halvrin::app {
namespace {

// The attacker's helpers, put in front of each probing script: `settle` turns
// a call into {"ok":…,"value":…} and gives up after 5 s ("no answer"), so a
// call that never settles shows as a failure instead of a script time-out.
constexpr const char* kProbeHelpers = R"JS(
const done = arguments[arguments.length - 1];
const sleep = ms => new Promise(r => setTimeout(r, ms));
const loaded = f => new Promise(r => f.addEventListener('load', r, {once: true}));
const settle = p => Promise.race([
  p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e})),
  sleep(5000).then(() => ({ok: false, value: 'no answer'}))]);
)JS";

struct PageBoundary : ::testing::Test {
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::unique_ptr<test::WebDriver> driver;
    static inline std::unique_ptr<test::HttpsServer> site;

    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("halvrin-boundary");
        setenv("XDG_DATA_HOME", home->path().c_str(), 1);
        site = std::make_unique<test::HttpsServer>(test::HttpsServer::Options{.tls = false});
        for (const char* path : {"/attack.html", "/blank.html"}) {
            site->on("GET", path, [](const test::HttpRequest&) {
                auto r = test::HttpReply::text(200, "<html><body>remote</body></html>");
                r.headers = {{"Content-Type", "text/html"}};
                return r;
            });
        }
        auto d = test::start_program(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv");
        ASSERT_TRUE(d.ok()) << d.error();
        driver = std::move(*d);
    }

    static void TearDownTestSuite() {
        if (driver) {
            EXPECT_TRUE(driver->delete_session().ok());
        }
        driver.reset();
        site.reset();
        home.reset();
    }

    static nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto r = test::invoke(*driver, command, args);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : nullptr;
    }

    static nlohmann::json probe(const std::string& body, nlohmann::json args = nlohmann::json::array()) {
        auto r = driver->execute_async(std::string(kProbeHelpers) + body, std::move(args));
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : nullptr;
    }

    static void open(const std::string& url) {
        auto s = test::open_page(*driver, url);
        ASSERT_TRUE(s.ok()) << s.error();
    }

    static nlohmann::json refused(const std::string& text) { return {{"ok", false}, {"value", text}}; }

    // The program's data folder, where its store files live.
    static std::filesystem::path data_dir() { return home->path() / config::build_config_record().identifier; }
};

TEST_F(PageBoundary, AFunctionKeptFromAnEarlierDocumentCarriesNoAppAuthority) {
    const std::string user = "boundary-" + std::to_string(::getpid());
    open("halvrin://localhost/index.html");
    ASSERT_EQ(call("store_credentials", {{"serverUrl", "https://mail.example.org"}, {"username", user},
                                         {"token", "the-stored-token"}}),
              nlohmann::json({{"ok", true}, {"value", "ok"}}));
    auto mine = call("get_credentials", {{"username", user}});
    ASSERT_EQ(mine["ok"], true) << mine.dump();
    ASSERT_NE(mine["value"].get<std::string>().find("the-stored-token"), std::string::npos);

    open(site->url("/attack.html"));
    // The remote page keeps the invoke function (and the raw native function
    // where the API script left it) of a frame showing one of its own
    // documents, then sends that frame to an app page and calls what it kept.
    auto seen = probe(R"JS(
const [blank, target, user] = arguments;
(async () => {
  const f = document.createElement('iframe');
  f.src = blank;
  document.body.appendChild(f);
  await loaded(f);
  const kept = f.contentWindow.__HALVRIN__.core.invoke;
  f.src = target;
  await Promise.race([loaded(f), sleep(3000)]);
  await sleep(300);
  const out = {};
  out.info = await settle(kept('get_system_info', {}));
  out.credentials = await settle(kept('get_credentials', {username: user}));
  out.store = await settle(kept('plugin:store|set', {path: 'settings.json', key: 'k', value: 'evil'}));
  out.emit = await settle(kept('plugin:event|emit', {event: 'mail-new', payload: 1}));
  // A frame that is gone: its kept function gets a refusal, not silence.
  const g = document.createElement('iframe');
  g.src = blank;
  document.body.appendChild(g);
  await loaded(g);
  const gone = g.contentWindow.__HALVRIN__.core.invoke;
  g.remove();
  out.removed = await settle(gone('get_system_info', {}));
  // No window opens for a remote page, so it never holds an app page as opener.
  out.opened = window.open(target) === null;
  return out;
})().then(done, e => done(String(e)));
)JS",
                      {site->url("/blank.html"), "halvrin://localhost/index.html", user});
    const auto left = refused("the calling document has left its frame");
    for (const char* k : {"info", "credentials", "store", "emit"}) EXPECT_EQ(seen[k], left) << k << ": " << seen.dump();
    EXPECT_EQ(seen["removed"], refused("Command get_system_info not allowed by ACL")) << seen.dump();
    EXPECT_EQ(seen["opened"], true) << seen.dump();

    // The app's pages say that only their own origin may frame them.
    open("halvrin://localhost/index.html");
    auto header = driver->execute_async(
        "const done = arguments[0];"
        "fetch('/index.html').then(r => done(r.headers.get('Content-Security-Policy')), e => done(String(e)));");
    ASSERT_TRUE(header.ok()) << header.error();
    EXPECT_TRUE(header->get<std::string>().ends_with(" frame-ancestors 'self';")) << header->dump();
    // Nothing was stored by the remote page.
    EXPECT_EQ(call("plugin:store|get", {{"path", "settings.json"}, {"key", "k"}}),
              nlohmann::json({{"ok", true}, {"value", nullptr}}));
}

TEST_F(PageBoundary, DeepJsonIsRefusedAndTheProgramRunsOn) {
    open("halvrin://localhost/index.html");
    // A payload whose value is arrays nested `n` deep. The page's own JSON
    // writer gives up long before 100,000 levels; a page that replaces it can
    // send any text, so the text is made by hand.
    auto deep_call = [](const std::string& command, const std::string& before, int n) {
        return probe(
            "const [command, before, n] = arguments;"
            "const real = JSON.stringify;"
            "JSON.stringify = () => before + '['.repeat(n) + '0' + ']'.repeat(n) + '}';"
            "const p = window.__HALVRIN__.core.invoke(command, {});"
            "JSON.stringify = real; settle(p).then(done);",
            {command, before, n});
    };
    // The payload's own object is the first level: a value 126 deep fits.
    const std::string store = R"({"path":"settings.json","key":"deep","value":)";
    EXPECT_EQ(deep_call("plugin:store|set", store, 126), nlohmann::json({{"ok", true}, {"value", nullptr}}));
    auto back = probe(
        "settle(window.__HALVRIN__.core.invoke('plugin:store|get', {path: 'settings.json', key: 'deep'}))"
        ".then(r => { let d = 0, v = r.value; while (Array.isArray(v)) { v = v[0]; d++; } done(d); });");
    EXPECT_EQ(back, 126);

    struct Case {
        std::string command;
        std::string before;  // the payload text before the deep value
        int depth;
    };
    const Case cases[] = {
        {"plugin:store|set", store, 127},
        {"plugin:store|set", store, 100000},
        {"plugin:event|emit", R"({"event":"mail-new","payload":)", 100000},
        {"mail_list_folders", R"({"account":)", 30000},
        {"mail_list_folders", R"({"account":)", 128},
    };
    for (const auto& c : cases) {
        // The bracket that opens level 128: the payload's own object is level 1.
        const auto column = c.before.size() + 127;
        EXPECT_EQ(deep_call(c.command, c.before, c.depth),
                  refused("invalid args for command `" + c.command + "`: recursion limit exceeded at line 1 column " +
                          std::to_string(column)))
            << c.command << " " << c.depth;
    }
    // Still running, and the refused values were not kept.
    EXPECT_EQ(call("get_system_info")["ok"], true);
    auto kept = probe(
        "settle(window.__HALVRIN__.core.invoke('plugin:store|get', {path: 'settings.json', key: 'deep'}))"
        ".then(r => { let d = 0, v = r.value; while (Array.isArray(v)) { v = v[0]; d++; } done(d); });");
    EXPECT_EQ(kept, 126);
}

TEST_F(PageBoundary, NulAndLoneSurrogatesAreNeverCut) {
    open("halvrin://localhost/index.html");
    struct NameCase {
        std::string js;     // the name as a JS string literal
        std::string shown;  // in the refusal
    };
    const NameCase names[] = {
        {R"('get_system_info\u0000zzz')", R"(get_system_info\u0000zzz)"},
        {R"('get_system_info\ud800')", R"(get_system_info\ud800)"},
        {R"('\udc00get_system_info')", R"(\udc00get_system_info)"},
        {R"('get_\ud83d\ude00system_info\u0000')", "get_\xF0\x9F\x98\x80system_info\\u0000"},
        {R"('plugin:store|get\u0000')", R"(plugin:store|get\u0000)"},
    };
    for (const auto& c : names) {
        auto r = probe("settle(window.__HALVRIN__.core.invoke(" + c.js + ", {})).then(done);");
        EXPECT_EQ(r, refused("Command " + c.shown + " not found")) << c.js;
    }
    // A valid name with characters outside the BMP reaches the core whole.
    EXPECT_EQ(call("get_system_info\xF0\x9F\x98\x80"), refused("Command get_system_info\xF0\x9F\x98\x80 not found"));

    // Payloads are JSON text the API script makes; a page that replaces the
    // JSON writer can hand over any text. One with NUL or a lone surrogate is
    // refused whole, never read up to the bad character.
    const char* bodies[] = {
        R"('{"path":"settings.json","key":"cut","value":1}\u0000{"x":2}')",
        R"('{"path":"settings.json","key":"cut","value":"\ud800"}')",
    };
    for (const char* body : bodies) {
        auto r = probe(std::string("const real = JSON.stringify; JSON.stringify = () => ") + body + ";"
                       "const p = window.__HALVRIN__.core.invoke('plugin:store|set', {});"
                       "JSON.stringify = real; settle(p).then(done);");
        EXPECT_EQ(r, refused("invalid args for command `plugin:store|set`: the payload holds a NUL character or "
                             "an unpaired surrogate"))
            << body;
    }
    // A page that replaces String hands over no string at all.
    auto odd = probe(
        "const real = window.String; window.String = () => ({toString() { return 'get_system_info'; }});"
        "const p = window.__HALVRIN__.core.invoke('get_system_info', {});"
        "window.String = real; settle(p).then(done);");
    EXPECT_EQ(odd, refused("a call's name and payload must be strings"));
    EXPECT_EQ(call("plugin:store|get", {{"path", "settings.json"}, {"key", "cut"}}),
              nlohmann::json({{"ok", true}, {"value", nullptr}}));
}

TEST_F(PageBoundary, StoreNamesLeaveRoomToSaveAndFailedSavesKeepNothing) {
    open("halvrin://localhost/index.html");
    auto set = [](const std::string& name, nlohmann::json value) {
        return call("plugin:store|set", {{"path", name}, {"key", "k"}, {"value", std::move(value)}});
    };
    auto get = [](const std::string& name) { return call("plugin:store|get", {{"path", name}, {"key", "k"}}); };
    const nlohmann::json ok = {{"ok", true}, {"value", nullptr}};

    // The longest name that leaves room for the temporary file is saved.
    const std::string longest(240, 'n');
    ASSERT_EQ(set(longest, "kept"), ok);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / longest));
    for (std::size_t n : {241, 245, 250, 255}) {
        std::string name(n, 'n');
        EXPECT_EQ(set(name, "lost"), refused("invalid store path")) << n;
        EXPECT_EQ(get(name), refused("invalid store path")) << n;
        EXPECT_FALSE(std::filesystem::exists(data_dir() / name)) << n;
    }

    // A save that fails leaves the value as the file has it.
    ASSERT_EQ(set("later.json", "first"), ok);
    const auto file = data_dir() / "later.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
    auto failed = set("later.json", "second");
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_EQ(get("later.json"), nlohmann::json({{"ok", true}, {"value", "first"}}));
    std::filesystem::remove_all(file);
    EXPECT_EQ(set("later.json", "third"), ok);
    EXPECT_EQ(get("later.json"), nlohmann::json({{"ok", true}, {"value", "third"}}));
}

}  // namespace
}  // namespace halvrin::app
