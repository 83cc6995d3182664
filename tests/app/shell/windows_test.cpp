// Windows by label, close behaviour, links and second starts, driven through
// an in-memory application handle.
#include "app/shell/deep_link.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/windows.hpp"
#include "core/log.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvrin::app::shell {
namespace {

using test::FakeApp;

// Joins the in-memory app to the real window event handler, so that close_window in a test runs
// the shell's own choice between hiding and closing.
struct Shell : ::testing::Test {
    FakeApp app;
    std::optional<nlohmann::json> setting;  // minimize_to_tray; nullopt: missing

    void SetUp() override {
        app.on_event = [](fw::AppHandle& a, fw::WindowEvent& e) { handle_window_event(a, e); };
        // The reader looks at `setting` on each call, so a test can change the value between two
        // closes.
        set_tray_setting_reader([this] { return setting; });
        fw::WindowSpec main;
        main.label = "main";
        main.url = "index.html";
        // This spec is what a closed "main" is rebuilt from. Windows made by add() carry no url,
        // so "index.html" on a window shows that it came from here.
        set_main_window_spec(main);
        // A value from the caller's environment would change the portal address; the link tests
        // expect the default dorv.halvrin.example.
        unsetenv("HALVRIN_DORV_BASE_DOMAIN");
    }
    // The reader holds a pointer to this fixture and must not outlive it.
    void TearDown() override { set_tray_setting_reader(nullptr); }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void add(const std::string& label) {
        fw::WindowSpec s;
        s.label = label;
        ASSERT_TRUE(app.create_window(s).ok());
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : app.events) out.push_back(e.first);
        return out;
    }
};

TEST_F(Shell, CloseBehaviourByLabelAndSetting) {
    const std::optional<nlohmann::json> missing;
    // Only the boolean false lets a window close. A missing value, the text "false" and the number
    // 0 all count as minimising to the tray.
    const std::optional<nlohmann::json> values[] = {missing, nlohmann::json(true), nlohmann::json(false),
                                                    nlohmann::json("false"), nlohmann::json(0)};
    // Expected action per value above: h = hidden, c = closed.
    const std::pair<std::string, std::string> cases[] = {
        {"main", "hhchh"},          {"chat", "hhchh"},          {"other", "hhchh"},
        {"hub", "hhhhh"},           {"app-dorv", "ccccc"},      {"app-secure-browser", "ccccc"},
        {"sso-login-3", "ccccc"},   {"sso-login-", "ccccc"},    {"App-dorv", "hhchh"},
    };
    // For "main" the string "hhchh" has its c at index 2, the boolean false. "hub" hides and the
    // "app-" and "sso-login-" windows close whatever the setting says. The prefixes are
    // case-sensitive, so "App-dorv" behaves like "other", while "sso-login-" needs no number after
    // it.
    for (const auto& [label, expected] : cases) {
        for (std::size_t i = 0; i < std::size(values); ++i) {
            setting = values[i];
            add(label);
            // Hiding instead of closing is still a success for the caller.
            ASSERT_TRUE(app.close_window(label).ok());
            char got = app.has_window(label) ? 'h' : 'c';
            EXPECT_EQ(got, expected[i]) << label << " value #" << i;
            if (got == 'h') {
                EXPECT_FALSE(app.windows[label].visible) << label;
                // A hidden window keeps its label, so it is removed by hand to let the next value
                // start with a new, visible one.
                app.windows.erase(label);
            }
        }
    }
}

TEST_F(Shell, MainClosedForGoodComesBackFromTheTray) {
    setting = nlohmann::json(false);
    add("main");
    ASSERT_TRUE(app.close_window("main").ok());
    ASSERT_FALSE(app.has_window("main"));
    show_main_window(app);
    ASSERT_TRUE(app.has_window("main"));
    EXPECT_EQ(app.windows["main"].spec.url, "index.html");
    EXPECT_TRUE(app.windows["main"].visible);
    // A second start without arguments does the same.
    ASSERT_TRUE(app.close_window("main").ok());
    // The first argument is the program's own name, so a list of one means a start without
    // arguments.
    handle_second_instance(app, {"/usr/bin/halvrin-dorv"}, "/");
    EXPECT_TRUE(app.has_window("main"));
}

TEST_F(Shell, AppWindowIsBuiltOnceAndKeepsItsPage) {
    std::vector<std::string> prepared;
    // Records what the shell passes on: the label, the finished address and the cleaned domain.
    // The text it returns should end up as the window's script.
    set_portal_preparer([&](fw::AppHandle&, std::string_view label, std::string_view url, std::string_view domain) {
        prepared.push_back(fmt::format("{} {} {}", label, url, domain));
        return std::optional<std::string>("/* portal */");
    });
    // Domain and host are cleaned before use: "Example.ORG." loses its final dot and its capitals,
    // " Dorv " its spaces and capital, which gives dorv.example.org and the label app-dorv. The
    // title is cut from 100 to 80 characters before " – Halvrin" is added.
    ASSERT_TRUE(open_app_window_core(app, "Example.ORG.", " Dorv ", std::string(100, 'x')).ok());
    ASSERT_TRUE(app.has_window("app-dorv"));
    const auto& w = app.windows["app-dorv"];
    EXPECT_EQ(w.spec.url, "https://dorv.example.org/");
    EXPECT_EQ(w.spec.title, std::string(80, 'x') + " – Halvrin");
    EXPECT_EQ(w.spec.width, 1280);
    EXPECT_EQ(w.spec.height, 820);
    EXPECT_EQ(w.spec.min_width, 800);
    EXPECT_EQ(w.spec.min_height, 600);
    EXPECT_EQ(w.script, "/* portal */");
    ASSERT_EQ(prepared, std::vector<std::string>{"app-dorv https://dorv.example.org/ example.org"});

    // Stands for a user who has moved on inside the page and hidden the window. Opening the app
    // again must show and focus this window but leave its page and its first title alone.
    app.windows["app-dorv"].url = "https://dorv.example.org/#/inbox";
    app.windows["app-dorv"].visible = false;
    ASSERT_TRUE(open_app_window_core(app, "example.org", "dorv", "Other").ok());
    EXPECT_EQ(app.created, 1);
    EXPECT_EQ(app.windows["app-dorv"].spec.title, std::string(80, 'x') + " – Halvrin");
    EXPECT_EQ(app.windows["app-dorv"].url, "https://dorv.example.org/#/inbox");
    EXPECT_TRUE(app.windows["app-dorv"].visible);
    EXPECT_EQ(app.windows["app-dorv"].focused, 2);

    // A title of spaces counts as empty and leaves plain "Halvrin" without the dash. This window
    // gets no script, although the preparer above answers the same for every label.
    ASSERT_TRUE(open_app_window_core(app, "example.org", "files", "   ").ok());
    EXPECT_EQ(app.windows["app-files"].spec.title, "Halvrin");
    EXPECT_FALSE(app.windows["app-files"].script.has_value());
    // The preparer refers to the local `prepared`, so it is removed before that list goes away.
    set_portal_preparer(nullptr);

    // A domain without a dot is refused, and so is a host that starts with a hyphen. The messages
    // quote the input as it was given, "-Dorv" with its capital.
    EXPECT_EQ(open_app_window_core(app, "example", "dorv", "t").error(), "ungueltige Basis-Domain: example");
    EXPECT_EQ(open_app_window_core(app, "example.org", "-Dorv", "t").error(), "ungueltiger App-Host: -Dorv");
    app.fail_create = "no display";
    EXPECT_EQ(open_app_window_core(app, "example.org", "mail", "t").error(), "App-Fenster: no display");
}

TEST_F(Shell, SecureBrowserOpensAtThePortalAndMovesOnlyWithAnAddress) {
    ASSERT_TRUE(open_secure_browser_window(app, "Example.org.", std::nullopt).ok());
    auto& w = app.windows["app-secure-browser"];
    EXPECT_EQ(w.url, "https://dorv.example.org/#/secure-browser/?client=desktop");
    EXPECT_EQ(w.spec.title, "Sicherer Browser – Halvrin");
    EXPECT_FALSE(w.script.has_value());
    ASSERT_TRUE(open_secure_browser_window(app, "example.org", std::nullopt).ok());
    EXPECT_EQ(app.windows["app-secure-browser"].url, "https://dorv.example.org/#/secure-browser/?client=desktop");
    // An address moves the window that is already open; no second one is created. It is
    // percent-encoded whole, ":" as %3A and "/" as %2F, and joined with "&" because the fragment
    // already has its "client" parameter.
    ASSERT_TRUE(open_secure_browser_window(app, "example.org", std::string("https://a.b/")).ok());
    EXPECT_EQ(app.windows["app-secure-browser"].url,
              "https://dorv.example.org/#/secure-browser/?client=desktop&url=https%3A%2F%2Fa.b%2F");
    EXPECT_EQ(app.created, 1);
    EXPECT_EQ(open_secure_browser_window(app, "x", std::nullopt).error(), "ungueltige Basis-Domain: x");
    EXPECT_EQ(open_secure_browser_window(app, "example.org", std::string("ftp://a")).error(), "nur http(s)-Adressen");
}

TEST_F(Shell, LoginWindowsReplaceEachOtherAndSignalTheirEnd) {
    auto first = open_login_window(app, "Halvrin-Anmeldung", "https://id.example.org/auth?x=1");
    ASSERT_TRUE(first.ok()) << first.error();
    auto labels = app.window_labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::string first_label = labels[0];
    ASSERT_TRUE(first_label.starts_with("sso-login-"));
    // The number follows the ten characters of "sso-login-". It is read rather than assumed, since
    // earlier logins in the same process may have raised it.
    const auto n = std::stoul(first_label.substr(10));
    EXPECT_EQ(app.windows[first_label].spec.title, "Halvrin-Anmeldung");
    EXPECT_EQ(app.windows[first_label].spec.width, 520);
    // The signal stands for the end of its window and stays quiet while that window is open.
    EXPECT_FALSE((*first)->fired());

    auto bad = open_login_window(app, "t", "not a url");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("Anmelde-URL: ")) << bad.error();
    EXPECT_TRUE((*first)->fired());  // closed before the address was checked
    EXPECT_TRUE(app.window_labels().empty());

    auto second = open_login_window(app, "t", "https://id.example.org/");
    ASSERT_TRUE(second.ok());
    // Exactly one more than the first: the refused address in between used up no number.
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"sso-login-" + std::to_string(n + 1)});
    // Awaiting a fired signal returns at once.
    rt::Runtime::global().block_on((*first)->wait());
    close_login_windows(app);
    EXPECT_TRUE((*second)->fired());

    app.fail_create = "no display";
    auto failed = open_login_window(app, "t", "https://id.example.org/");
    EXPECT_EQ(failed.error(), "Anmeldefenster: no display");
}

TEST_F(Shell, HubAndMainWindowCommands) {
    // Unlike show_main_window, this command reports a missing "main" and does not rebuild it.
    EXPECT_EQ(focus_main_window(app).error(), "Hauptfenster nicht gefunden");
    add("main");
    // Hidden and minimised are separate states, and focusing has to undo both.
    app.windows["main"].visible = false;
    app.windows["main"].minimized = true;
    ASSERT_TRUE(focus_main_window(app).ok());
    EXPECT_TRUE(app.windows["main"].visible);
    EXPECT_FALSE(app.windows["main"].minimized);
    EXPECT_EQ(app.windows["main"].focused, 1);

    ASSERT_TRUE(open_hub_window(app).ok());
    EXPECT_EQ(app.windows["hub"].spec.url, "hub/index.html");
    EXPECT_EQ(app.windows["hub"].spec.title, "Halvrin Hub");
    EXPECT_EQ(app.windows["hub"].spec.width, 1100);
    ASSERT_TRUE(app.close_window("hub").ok());  // hidden, not closed
    EXPECT_FALSE(app.windows["hub"].visible);
    ASSERT_TRUE(open_hub_window(app).ok());
    EXPECT_TRUE(app.windows["hub"].visible);
    // One is "main", the other the hub: the second open_hub_window brought the hidden hub back
    // instead of creating another.
    EXPECT_EQ(app.created, 2);
}

TEST_F(Shell, DeepLinksBecomeEventsOrWindows) {
    // The level is lowered to debug so that the lines about ignored and parsed links reach the
    // capture.
    log::configure("debug", "never");
    log::Capture capture;
    // "callbackX" still counts as the login callback. Its event carries the link as a plain
    // string, whereas other links send an object with parsed fields.
    handle_deep_link(app, "halvrindorv://oauth/callbackX?code=1&state=2");
    handle_deep_link(app, "halvrindorv://mail/message/42");
    handle_deep_link(app, "mailto:a@b");
    // The address inside the link is checked too: this one leaves only a log line, with no event
    // and no window.
    handle_deep_link(app, "halvrindorv://secure-browser?url=ftp://x");
    handle_deep_link(app, "halvrindorv://secure-browser?url=https%3A%2F%2Fa.b");
    // A link that does not parse is logged with its line breaks escaped.
    handle_deep_link(app, "mailto:x\r\n[2024-01-01T00:00:00Z ERROR halvrin_desktop_lib] forged");
    // Six links give two events. The "secure-browser" links open a window or are refused, and the
    // two "mailto" links are ignored.
    ASSERT_EQ(event_names(), (std::vector<std::string>{"oauth-callback", "deep-link"}));
    EXPECT_EQ(app.events[0].second, "halvrindorv://oauth/callbackX?code=1&state=2");
    EXPECT_EQ(app.events[1].second["entity_id"], "42");
    EXPECT_EQ(app.events[1].second["raw"], "halvrindorv://mail/message/42");
    // The address was decoded from the link and encoded again for the portal. It stays as written,
    // with no slash added after "a.b".
    EXPECT_EQ(app.windows["app-secure-browser"].url,
              "https://dorv.halvrin.example/#/secure-browser/?client=desktop&url=https%3A%2F%2Fa.b");
    auto text = capture.text();
    for (const char* line : {"deep-link secure-browser: Adresse abgelehnt: nur http(s)-Adressen",
                             "deep-link: ignoriert (scheme/format): mailto:a@b",
                             "deep-link: view=Some(\"mail\") entity=Some(\"message\")/Some(\"42\")",
                             "ignoriert (scheme/format): mailto:x\\r\\n[2024-01-01T00:00:00Z ERROR "
                             "halvrin_desktop_lib] forged\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // With a raw line break the forged text would start a log line of its own, looking like a real
    // entry.
    EXPECT_EQ(text.find("\n[2024-01-01T00:00:00Z"), std::string::npos) << text;
    // The log setup is not part of the fixture, so the debug level is replaced here for the tests
    // that follow.
    log::configure("", "never");
}

TEST_F(Shell, DeepLinkUrlEventPayload) {
    handle_deep_link_urls(app, nlohmann::json::array({"halvrindorv://Mail/x", "halvrindorv://oauth/callback?c=1"}));
    // The payload has to be an array made up of strings. A bare string is ignored, and the 3 in
    // the next call discards that whole array, including the valid link before it. Both events
    // below therefore come from the first call.
    handle_deep_link_urls(app, nlohmann::json("halvrindorv://mail"));
    handle_deep_link_urls(app, nlohmann::json::array({"halvrindorv://mail", 3}));
    ASSERT_EQ(event_names(), (std::vector<std::string>{"deep-link", "oauth-callback"}));
    // The view keeps the case it had in the link.
    EXPECT_EQ(app.events[0].second["view"], "Mail");
}

TEST_F(Shell, SecondStartArguments) {
    add("main");
    app.windows["main"].visible = false;
    // Only the first link of a second start is handled; "files" causes no event.
    handle_second_instance(app, {"prog", "halvrindorv://mail/inbox/1", "halvrindorv://files"}, "/tmp");
    ASSERT_EQ(event_names(), std::vector<std::string>{"deep-link"});
    EXPECT_EQ(app.events[0].second["view"], "mail");
    EXPECT_FALSE(app.windows["main"].visible);  // a link does not bring "main" forward

    // An address counts only when joined with "=". Given as a separate argument it is left out,
    // and the window opens at the portal's start page.
    handle_second_instance(app, {"prog", "--secure-browser", "https://a.b"}, "/tmp");
    EXPECT_EQ(app.windows["app-secure-browser"].url, "https://dorv.halvrin.example/#/secure-browser/?client=desktop");
    // An empty address after "=" is refused. It neither creates a window nor falls back to showing
    // "main" as a start without arguments does.
    handle_second_instance(app, {"prog", "--secure-browser="}, "/tmp");
    EXPECT_EQ(app.created, 2);
    EXPECT_FALSE(app.windows["main"].visible);

    handle_second_instance(app, {"prog"}, "/tmp");
    EXPECT_TRUE(app.windows["main"].visible);
    EXPECT_EQ(app.windows["main"].focused, 1);
}

}  // namespace
}  // namespace halvrin::app::shell
