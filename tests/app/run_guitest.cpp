// End to end: the real program, started by WebKitWebDriver with
// "--automation" under the test display, shows "main" with "/index.html"
// from its embedded table; the page calls commands and gets the exact
// answers; the policy header is sent and enforced; a remote page is refused.
#include "app/config/config_record.hpp"
#include "framework/assets.hpp"
#include "support/https_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvrin::app {
namespace {

// Drives the built program through one WebDriver session and compares what its pages observe with
// exact expected texts and values. The suite setup starts the process with its own data directory
// and waits for the first page; the tests share that session through static members, so each opens
// the address it needs before it asks anything. A command runs from whatever page is loaded at
// that moment, which is why the same command is answered for the bundled page and refused for a
// remote one. Teardown ends the session before the directory is released.
struct Program : ::testing::Test {
    // Both members are static because gtest builds a new fixture object for each test, while the
    // process and its directory must last for the whole suite.
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::unique_ptr<test::WebDriver> driver;

    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("halvrin-e2e");
        // The environment has to be complete before start_program, since a process receives it at
        // launch and later changes here would not reach it.
        setenv("XDG_DATA_HOME", home->path().c_str(), 1);
        // Capitals and the final dot are part of the check: the first test expects this value back
        // as "example.org".
        setenv("HALVRIN_DORV_BASE_DOMAIN", "Example.ORG.", 1);
        auto d = test::start_program(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv");
        ASSERT_TRUE(d.ok()) << d.error();
        driver = std::move(*d);
        // The driver's view is window "main"; wait for its page to be complete.
        auto ready = driver->execute_async(
            "const done = arguments[0];"
            "(function wait() { document.readyState === 'complete' && window.__HALVRIN__ ? done(location.href)"
            " : setTimeout(wait, 50); })();");
        // The script polls every 50 ms until the document is complete and window.__HALVRIN__
        // exists, so no test calls a command before the page can carry it.
        ASSERT_TRUE(ready.ok()) << ready.error();
        ASSERT_EQ(*ready, "halvrin://localhost/index.html");
    }

    static void TearDownTestSuite() {
        // The driver is still null when the start failed, because the ASSERT in the setup returns
        // before the assignment.
        if (driver) {
            EXPECT_TRUE(driver->delete_session().ok());
        }
        // Release the driver before the directory that the program was told to keep its data in.
        driver.reset();
        home.reset();
    }

    // Returns the answer object with "ok" and "value". If the invocation itself fails, the failure
    // is recorded and a JSON null comes back, so the caller's comparisons fail instead of reading
    // a missing result.
    static nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto r = test::invoke(*driver, command, args);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : nullptr;
    }

    // The ASSERT leaves only this helper. A test goes on after a failed navigation, with the
    // failure already recorded.
    static void open(const std::string& url) {
        auto s = test::open_page(*driver, url);
        ASSERT_TRUE(s.ok()) << s.error();
    }
};

TEST_F(Program, MainPageCallsCommandsAndGetsExactAnswers) {
    open("halvrin://localhost/index.html");
    // Synchronous commands answered by the program.
    EXPECT_EQ(call("default_base_domain"), nlohmann::json({{"ok", true}, {"value", "example.org"}}));
    auto info = call("get_system_info");
    EXPECT_EQ(info["ok"], true);
    EXPECT_EQ(info["value"]["platform"], "linux");
    EXPECT_EQ(info["value"]["app_version"], "1.6.15");

    // An asynchronous command answers from its task.
    auto reachable = call("check_url", {{"url", "http://127.0.0.1:9/"}});
    // Only the shape of the answer is checked, because whether something listens on that port
    // depends on the machine.
    EXPECT_EQ(reachable["ok"], true) << reachable.dump();
    EXPECT_TRUE(reachable["value"].is_boolean()) << reachable.dump();

    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;  // exact, or a prefix when it ends in "…"
    };
    // Names must match exactly: a capital letter or a trailing blank makes an unknown command, and
    // the text repeats the name with its blank. Binding errors differ for a missing key and for a
    // value of the wrong type.
    const Case cases[] = {
        {"Default_base_domain", {}, "Command Default_base_domain not found"},
        {"default_base_domain ", {}, "Command default_base_domain  not found"},
        // Asynchronous commands bind their arguments in their task.
        {"check_server", {}, "command check_server missing required key url"},
        {"check_server", {{"url", 5}}, "invalid args `url` for command `check_server`: …"},
        {"mail_list_messages",
         {{"account", nullptr}, {"folder", "INBOX"}, {"page", 0}},
         "invalid args `account` for command `mail_list_messages`: …"},
        // Synchronous ones before their handler runs.
        {"get_credentials", {{"username", true}}, "invalid args `username` for command `get_credentials`: …"},
        {"store_credentials", {{"serverUrl", "https://x"}, {"username", "u"}},
         "command store_credentials missing required key token"},
        {"plugin:local-actions|status", {}, "Command plugin:local-actions|status not allowed by ACL"},
        {"plugin:halvrin-edr|status", {}, "Command plugin:halvrin-edr|status not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r["ok"], false) << c.command;
        // Must be fatal, as converting a JSON value that is not a string to std::string throws.
        ASSERT_TRUE(r["value"].is_string()) << c.command << ": " << r.dump();
        std::string text = r["value"];
        if (c.error.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its literal's size is cut off, not one
            // character. The answer must also be longer than the prefix, which proves that some
            // detail follows.
            std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
            EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST_F(Program, PolicyHeaderIsSentAndEnforced) {
    open("halvrin://localhost/index.html");
    auto config = config::build_config_record();
    auto assets = fw::embedded_interface_assets();
    auto hashes = assets.policy_hashes("/index.html");
    // The whole header is compared, so the order and spacing of the directives count too.
    std::string expected = fw::compose_csp(config.security.csp, hashes) + " frame-ancestors 'self';";

    auto seen = driver->execute_async(R"JS(
const done = arguments[0];
(async () => {
  const header = (await fetch('/index.html')).headers.get('Content-Security-Policy');
  const s = document.createElement('script');
  s.textContent = 'window.injectedRan = true';
  document.body.appendChild(s);
  await new Promise(r => setTimeout(r, 300));
  return {header, injected: !!window.injectedRan, status: document.getElementById('status').dataset.state};
})().then(done, e => done(String(e)));
)JS");
    // The added inline script has no hash in the policy, so the engine must not run it; the 300 ms
    // pause gives it time to show up if it did.
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_EQ((*seen)["header"], expected);
    EXPECT_EQ((*seen)["injected"], false);
    // The page's own module ran and reached the core.
    EXPECT_EQ((*seen)["status"], "ok");
    // Guards the equality above: without this, a policy composed with no page hash on both sides
    // would still match.
    EXPECT_NE(expected.find(std::string(hashes.front().source)), std::string::npos);
}

TEST_F(Program, EmbeddedPagesAreServedFromTheTable) {
    for (auto [path, title] : {std::pair{"/hub/", "Halvrin Hub"}, {"/chat", "Halvrin Chat"}, {"/mail/inbox", "Halvrin.Dorv"}}) {
        open(std::string("halvrin://localhost") + path);
        auto t = driver->execute("return document.title;");
        ASSERT_TRUE(t.ok()) << t.error();
        EXPECT_EQ(*t, title) << path;
    }
    open("halvrin://localhost/index.html");
    // Let the page paint before the picture is taken.
    ASSERT_TRUE(driver->execute_async("setTimeout(arguments[0], 300);").ok());
    auto png = driver->screenshot();
    ASSERT_TRUE(png.ok()) << png.error();
    // The highest byte read below is number 23, so more than 24 bytes keep both reads in range.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads a big-endian number, as PNG stores width at byte 16 and height at byte 20. Bytes 00 00
    // 03 20 give 3 * 256 + 32 = 800. The cast to unsigned char keeps bytes above 0x7f from turning
    // negative.
    auto be32 = [&](std::size_t at) {
        auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*png)[at + i])); };
        return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    };
    EXPECT_GE(be32(16), 800u);  // width of the main window's page
    EXPECT_GE(be32(20), 600u);
}

TEST_F(Program, RemotePageIsRefused) {
    test::HttpsServer site(test::HttpsServer::Options{.tls = false});
    site.on("GET", "/page.html", [](const test::HttpRequest&) {
        auto r = test::HttpReply::text(200, "<html><body>remote</body></html>");
        // Sent as HTML so that the engine loads it as a page with a script context to call from.
        r.headers = {{"Content-Type", "text/html"}};
        return r;
    });
    open(site.url("/page.html"));
    // The first test gets an answer to this same command; only the calling page differs here.
    EXPECT_EQ(call("default_base_domain"),
              nlohmann::json({{"ok", false}, {"value", "Command default_base_domain not allowed by ACL"}}));
    EXPECT_EQ(call("plugin:store|get", {{"key", "x"}}),
              nlohmann::json({{"ok", false}, {"value", "Command plugin:store|get not allowed by ACL"}}));
    // The event interface is present in the remote page as well, so the refusal has to come from
    // the core and arrives as the rejected promise's value.
    auto listen = driver->execute_async(R"JS(
const done = arguments[0];
window.__HALVRIN__.event.listen('mail-new', () => {}).then(() => done('listening'), e => done(e));
)JS");
    ASSERT_TRUE(listen.ok()) << listen.error();
    EXPECT_EQ(*listen, "Command plugin:event|listen not allowed by ACL");
}

}  // namespace
}  // namespace halvrin::app
