// The plug-in "local-actions" as start-up builds it: its setup reads the
// environment and manages the executor's state, and the shell's app-window
// code then prepares the portal window through it; its commands reach the
// actions with the calling window's dialogs.
#include "app/commands/commands.hpp"
#include "app/shell/fake_app.hpp"
#include "app/shell/windows.hpp"
#include "local_actions/stand_ins.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace halvrin::app::commands {
namespace {

using json = nlohmann::json;
using local_actions::PortalCapability;
using Reply = local_actions::testing::ScriptedConsent::Reply;

// Only the start of the script is compared, up to the origin. That origin carries a lower-case
// host and no trailing slash, although the test opens the window with "Example.ORG".
const std::string kMarker =
    R"((function(){try{Object.defineProperty(window,'__HALVRIN_LOCAL_ACTIONS_ORIGIN__',{value:"https://dorv.example.org",)";

struct Plugin : ::testing::Test {
    shell::test::FakeApp app;
    std::vector<PortalCapability> granted;
    std::vector<std::string> dialog_windows;
    std::shared_ptr<local_actions::testing::ScriptedConsent> consent =
        std::make_shared<local_actions::testing::ScriptedConsent>();
    std::shared_ptr<local_actions::testing::RecordingDesktop> desktop =
        std::make_shared<local_actions::testing::RecordingDesktop>();
    fw::Plugin plugin;

    // This has to be in place before start(), because the plug-in's setup reads the environment.
    void SetUp() override { ::setenv("HALVRIN_DORV_BASE_DOMAIN", "example.org", 1); }
    void TearDown() override {
        // The preparer is held outside the fixture and leads to hooks that captured this. It is
        // cleared while the fixture is still whole, so a later test's window cannot call into a
        // destroyed one.
        shell::set_portal_preparer(nullptr);
        ::unsetenv("HALVRIN_DORV_LOCAL_ACTIONS");
        ::unsetenv("HALVRIN_DORV_BASE_DOMAIN");
    }

    // Builds and sets up the plug-in as start-up does, with the switch as given.
    void start(const char* local_actions) {
        // Null removes the variable instead of setting it to an empty text, so a value inherited
        // from the shell that runs the tests does not count.
        if (local_actions) {
            ::setenv("HALVRIN_DORV_LOCAL_ACTIONS", local_actions, 1);
        } else {
            ::unsetenv("HALVRIN_DORV_LOCAL_ACTIONS");
        }
        LocalActionsWiring wiring;
        wiring.add_capability = [this](const PortalCapability& c) -> Status {
            granted.push_back(c);
            return {};
        };
        wiring.desktop = [this](const std::string& window) {
            dialog_windows.push_back(window);
            // Consent and desktop are shared with the test, which scripts the one and reads the
            // other. The second dependency stays null: open_url is the only action run here.
            return local_actions::ActionDeps{consent, nullptr, desktop};
        };
        plugin = local_actions_plugin(std::move(wiring));
        // Commands take their app and managed state from these sources, so they are set before
        // anything is invoked. Both are plain pointers into the fixture.
        plugin.commands.set_sources({&app, &app.store});
        // A failed assertion here leaves start() only; the calling test goes on.
        ASSERT_TRUE(plugin.setup(app));
    }

    // Sends one command as the page in the given window would and blocks until it is answered, so
    // synchronous and asynchronous commands read alike. The first member tells success from
    // refusal; after ten seconds without an answer the result is false with "no answer".
    std::pair<bool, json> call(const std::string& command, json args, std::string window = "app-dorv") {
        std::promise<std::pair<bool, json>> answer;
        auto got = answer.get_future();
        fw::InvokeRequest req;
        req.command = command;
        req.args = std::move(args);
        req.caller.window = req.caller.webview = std::move(window);
        req.caller.url = "https://dorv.example.org/";
        fw::Responder r([&](bool ok, fw::JsonText v) { answer.set_value({ok, v.value()}); });
        // True means only that the plug-in took the command. A refusal also comes through the
        // responder, as the last test shows.
        EXPECT_TRUE(plugin.commands.invoke(command, req, r));
        if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        return got.get();
    }
};

TEST_F(Plugin, CommandsAsDeclared) {
    start("1");
    EXPECT_EQ(plugin.name, "local-actions");
    std::vector<std::string> rows;
    // A row is the name, the mode, what the framework supplies and then key:kind for what the page
    // sends. Comparing the whole list also catches an added, missing or reordered command.
    for (const auto& c : plugin.commands.commands()) {
        std::string row = c.name + (c.mode == fw::ipc::Mode::sync ? " sync" : " async");
        for (auto s : c.supplied) row += " " + std::string(s);
        for (const auto& a : c.args) row += " " + std::string(a.key) + ":" + std::string(a.kind);
        rows.push_back(row);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "status sync LocalActionsState",
                        "open_url async window LocalActionsState args:OpenUrlArgs",
                        "save_text_file async app window LocalActionsState args:SaveTextFileArgs",
                        "open_file async window LocalActionsState args:OpenFileArgs",
                        "reveal_download async app window LocalActionsState args:RevealDownloadArgs",
                    }));
}

TEST_F(Plugin, PortalWindowPreparedOnlyForTheDeploymentsDomain) {
    // The spaces are deliberate: the padded value must still switch the plug-in on, or the grant
    // and script below would not appear.
    start(" yes ");
    ASSERT_NE(app.store.get<local_actions::LocalActionsState>(), nullptr);

    // Another base domain: the window opens without a grant or a script, and
    // the domain is not taken as the one open_url admits.
    ASSERT_TRUE(shell::open_app_window_core(app, "evil.example", "dorv", "Portal"));
    EXPECT_EQ(app.windows.at("app-dorv").script, std::nullopt);
    EXPECT_TRUE(granted.empty());
    EXPECT_EQ(app.store.get<local_actions::LocalActionsState>()->current_base_domain(), std::nullopt);
    // A window that is still open is merely shown again, without preparation, so it must be closed
    // before the next opening can prove anything.
    ASSERT_TRUE(app.close_window("app-dorv"));

    // Domains match without regard to case, and the script, the granted address and the remembered
    // domain all come out in lower case.
    ASSERT_TRUE(shell::open_app_window_core(app, "Example.ORG", "dorv", "Portal"));
    const auto& script = app.windows.at("app-dorv").script;
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->substr(0, kMarker.size()), kMarker);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].identifier, "local-actions-portal-0");
    // The grant is narrow: https, this single host and this single window label.
    EXPECT_EQ(granted[0].remote_urls, std::vector<std::string>{"https://dorv.example.org/*"});
    EXPECT_EQ(granted[0].windows, std::vector<std::string>{"app-dorv"});
    EXPECT_EQ(app.store.get<local_actions::LocalActionsState>()->current_base_domain(), "example.org");

    // Opened again: shown, no second grant. Other app windows get nothing.
    ASSERT_TRUE(shell::open_app_window_core(app, "example.org", "dorv", "Portal"));
    ASSERT_TRUE(shell::open_app_window_core(app, "example.org", "mail", "Mail"));
    EXPECT_EQ(granted.size(), 1u);
    EXPECT_EQ(app.windows.at("app-mail").script, std::nullopt);
}

TEST_F(Plugin, SwitchedOffTheStatusSaysSoAndThePortalGetsNothing) {
    start("off");
    EXPECT_EQ(call("status", json::object()), std::pair(true, json({{"enabled", false}, {"tools", json::array()}})));
    ASSERT_TRUE(shell::open_app_window_core(app, "example.org", "dorv", "Portal"));
    EXPECT_EQ(app.windows.at("app-dorv").script, std::nullopt);
    EXPECT_TRUE(granted.empty());
    // A disabled action still answers with ok true. The refusal sits in the result's status and
    // detail, and the user is never asked.
    EXPECT_EQ(call("open_url", {{"args", {{"request_id", "a"}, {"url", "https://example.org/"}}}}),
              std::pair(true, json({{"request_id", "a"}, {"tool", "local_open_url"}, {"status", "failed"},
                                    {"detail", "disabled"}})));
    EXPECT_TRUE(consent->asked().empty());
}

TEST_F(Plugin, ActionsRunWithTheCallingWindowsDialogs) {
    start("true");
    EXPECT_EQ(call("status", json::object()),
              std::pair(true, json({{"enabled", true},
                                    {"tools", {"local_open_url", "local_save_file", "local_open_file",
                                               "local_show_download"}}})));
    // Preparing the portal window is what records the base domain, and open_url admits addresses
    // by that domain, so the window is opened first.
    ASSERT_TRUE(shell::open_app_window_core(app, "example.org", "dorv", "Portal"));
    // The reply is queued beforehand because call() does not return until the action has finished.
    consent->push(Reply::approve);
    EXPECT_EQ(call("open_url", {{"args", {{"request_id", "a1"}, {"url", "https://a.example.org/x"}}}}),
              std::pair(true, json({{"request_id", "a1"}, {"tool", "local_open_url"}, {"status", "approved"},
                                    {"detail", "a.example.org"}})));
    // The desktop receives the full address, while the page is told only the host.
    EXPECT_EQ(desktop->addresses, std::vector<std::string>{"https://a.example.org/x"});
    // One entry after two commands: asking for the status fetches no dialogs.
    EXPECT_EQ(dialog_windows, std::vector<std::string>{"app-dorv"});
    // The state is gone before setup: the framework's refusal, no action.
    fw::Plugin unset = local_actions_plugin({});
    shell::test::FakeApp bare;
    unset.commands.set_sources({&bare, &bare.store});
    std::optional<std::pair<bool, json>> got;
    fw::InvokeRequest req{"status", json::object(), {}, std::nullopt};
    fw::Responder r([&](bool ok, fw::JsonText v) { got.emplace(ok, v.value()); });
    // The status command is synchronous, so the answer is there when invoke returns and no waiting
    // is needed.
    ASSERT_TRUE(unset.commands.invoke("status", req, r));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->first);
    EXPECT_NE(got->second.get<std::string>().find("state not managed"), std::string::npos);
}

}  // namespace
}  // namespace halvrin::app::commands
