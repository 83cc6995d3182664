// Close requests on real windows: hidden or closed by label and by the
// stored minimize_to_tray value; a closed main window comes back from the tray.
#include "app/shell/tray_dot.hpp"
#include "app/shell/windows.hpp"
#include "framework/gtk/app.hpp"
#include "framework/gtk/native.hpp"
#include "framework/plugins/store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace halvrin::app {
namespace {

using namespace std::chrono_literals;

// The application, directory and settings path are static and shared by the tests of the suite, so
// each test writes the settings file it needs before it closes a window.
struct Close : ::testing::Test {
    static inline std::unique_ptr<fw::gtk::App> app;
    static inline std::unique_ptr<test::TempDir> dir;
    static inline std::string settings;

    static void SetUpTestSuite() {
        fw::gtk::AppConfig config;
        config.ephemeral = true;
        auto a = fw::gtk::App::create(config, fw::embedded_interface_assets(),
                                      [](std::string_view, const fw::Caller&) -> Status { return {}; });
        ASSERT_TRUE(a.ok()) << a.error();
        app = std::move(*a);
        dir = std::make_unique<test::TempDir>("halvrin-close");
        settings = (dir->path() / "settings.json").string();
        // The reader opens the file when it is called, so a test changes the setting by rewriting
        // the file, without a restart. It needs no capture because the path is a static member.
        shell::set_tray_setting_reader([] { return fw::plugins::read_store_value(settings, "minimize_to_tray"); });
        app->set_window_event_handler([](fw::AppHandle& h, fw::WindowEvent& e) { shell::handle_window_event(h, e); });
        fw::WindowSpec main;
        main.label = "main";
        main.url = "index.html";
        main.title = "Halvrin.Dorv";
        // The tray can recreate a closed main window only from a spec, since the old window is
        // gone by then.
        shell::set_main_window_spec(main);
    }
    static void TearDownTestSuite() {
        shell::set_tray_setting_reader(nullptr);
        app.reset();
    }

    static void open(const std::string& label) {
        // A window hidden by an earlier case still exists under its label, so it is closed first
        // and the case starts from a new one.
        if (app->has_window(label)) {
            ASSERT_TRUE(app->close_window(label).ok());
        }
        fw::WindowSpec s;
        s.label = label;
        s.url = "index.html";
        ASSERT_TRUE(app->create_window(s).ok());
    }
    // Asks the window to close as its close button does.
    static void request_close(const std::string& label) {
        gtk_window_close(fw::gtk::Native::window(*app, label));
        // Either outcome ends the request: the window is gone or hidden.
        ASSERT_TRUE(app->run_until([&] { return !app->has_window(label) || !visible(label); }, 30s));
    }
    static bool visible(const std::string& label) { return app->window_visible(label); }
};

// Only the JSON value false lets main close. A missing file, the string "false", the number 0 and
// an unreadable file all count as true. The setting does not reach the other labels: hub hides and
// the last two close in each row.
TEST_F(Close, ByLabelAndSetting) {
    // Stored value of minimize_to_tray ("" = no file); per label: h hidden, c closed.
    const std::pair<std::string, std::string> settings_cases[] = {
        {"", "hhcc"}, {"true", "hhcc"}, {"false", "chcc"}, {"\"false\"", "hhcc"}, {"0", "hhcc"}, {"garbage{", "hhcc"},
    };
    const std::string labels[] = {"main", "hub", "app-secure-browser", "sso-login-0"};
    for (const auto& [stored, expected] : settings_cases) {
        std::filesystem::remove(settings);
        // The stored text goes in unquoted, so "garbage{" makes the whole file invalid JSON.
        if (!stored.empty()) std::ofstream(settings) << "{\"minimize_to_tray\": " << stored << "}";
        for (std::size_t i = 0; i < std::size(labels); ++i) {
            open(labels[i]);
            request_close(labels[i]);
            // A hidden window is still registered, so has_window tells hidden from closed.
            char got = app->has_window(labels[i]) ? 'h' : 'c';
            EXPECT_EQ(got, expected[i]) << labels[i] << " with " << stored;
            if (got == 'h') {
                EXPECT_FALSE(visible(labels[i])) << labels[i];
            }
        }
    }
}

TEST_F(Close, ClosedMainComesBackFromTheTray) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // close request reads it.
    std::ofstream(settings) << R"({"minimize_to_tray": false})";
    open("main");
    request_close("main");
    ASSERT_FALSE(app->has_window("main"));
    shell::handle_tray_menu_event(*app, "show");
    ASSERT_TRUE(app->run_until([] { return visible("main"); }, 30s));
}

}  // namespace
}  // namespace halvrin::app
