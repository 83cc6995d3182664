// The tray on the session bus, read the way a desktop's tray host reads it:
// a small StatusNotifierWatcher takes the item's registration, then the
// item's properties and its menu layout are read and its menu clicked.
#include "app/shell/tray_dot.hpp"
#include "app/shell/windows.hpp"
#include "app/tray_icon.hpp"
#include "framework/gtk/app.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>

namespace halvrin::app {
namespace {

using namespace std::chrono_literals;

struct Tray : ::testing::Test {
    static inline std::unique_ptr<fw::gtk::App> app;
    static inline GDBusConnection* bus = nullptr;
    static inline std::unique_ptr<test::TrayHost> host;
    static inline std::unique_ptr<test::TempDir> dir;
    static inline std::string item_name, item_path, menu_path;

    static void SetUpTestSuite() {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus, nullptr) << "needs a session bus";
        host = std::make_unique<test::TrayHost>(bus);
        fw::gtk::AppConfig config;
        config.ephemeral = true;
        auto a = fw::gtk::App::create(config, fw::embedded_interface_assets(),
                                      [](std::string_view, const fw::Caller&) -> Status { return {}; });
        ASSERT_TRUE(a.ok()) << a.error();
        app = std::move(*a);
        fw::WindowSpec main;
        main.label = "main";
        main.url = "index.html";
        main.title = "Halvrin.Dorv";
        ASSERT_TRUE(app->create_window(main).ok());
        dir = std::make_unique<test::TempDir>("halvrin-tray");
        ASSERT_TRUE(shell::build_tray(*app, "org.example.traytest", dir->path().string(), tray_icon()).ok());
        // Other programs on the same test bus may register items too; only
        // this process's own item counts.
        const std::string own_name = g_dbus_connection_get_unique_name(bus);
        ASSERT_TRUE(app->run_until([&] { return host->item(own_name).has_value(); }, 60s));
        item_name = host->item(own_name)->name;
        item_path = host->item(own_name)->path;
    }
    static void TearDownTestSuite() {
        app.reset();
        host.reset();
        if (bus) g_object_unref(bus);
    }

    // A bus call answered by this process's own main loop: made on another
    // thread while the main loop runs.
    static GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* params) {
        auto f = std::async(std::launch::async, [&] {
            GError* e = nullptr;
            GVariant* r = g_dbus_connection_call_sync(bus, item_name.c_str(), path.c_str(), iface, method, params,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
            if (e) {
                ADD_FAILURE() << method << ": " << e->message;
                g_error_free(e);
            }
            return r;
        });
        app->run_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 60s);
        return f.get();
    }

    static test::TrayCall caller() {
        return [](const std::string& path, const char* iface, const char* method, GVariant* params) {
            return call(path, iface, method, params);
        };
    }
    static std::string property(const char* name) { return test::tray_property(caller(), item_path, name); }
    static std::vector<std::pair<std::string, int>> menu() {
        if (menu_path.empty()) menu_path = property("Menu");
        return test::tray_menu(caller(), menu_path);
    }
    static void click(const std::string& label) {
        if (menu_path.empty()) menu_path = property("Menu");
        EXPECT_TRUE(test::tray_click(caller(), menu_path, label)) << "no menu item " << label;
    }

    static bool main_visible() { return app->window_visible("main"); }
};

std::vector<std::string> labels(const std::vector<std::pair<std::string, int>>& items) {
    std::vector<std::string> out;
    for (const auto& [l, id] : items) out.push_back(l);
    return out;
}

TEST_F(Tray, IndicatorAndMenuOnTheBus) {
    EXPECT_EQ(property("Title"), "Halvrin.Dorv");
    EXPECT_EQ(property("Status"), "Active");
    EXPECT_EQ(labels(menu()), (std::vector<std::string>{"Gerät: …", "-", "Anzeigen", "Minimieren", "Beenden"}));
}

TEST_F(Tray, DeviceStatusChangesDotTooltipAndFirstLine) {
    ASSERT_TRUE(shell::tray_device_status(*app, "ok", "VPN\naktiv", "Gerät: verbunden").ok());
    EXPECT_EQ(property("Title"), "Halvrin.Dorv – VPNaktiv");
    EXPECT_EQ(labels(menu())[0], "Gerät: verbunden");
    // The icon the bus names shows the dot of the level.
    auto icon = property("IconName");
    auto file = dir->path() / (icon + ".png");
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(pb, nullptr) << file;
    const guchar* px = gdk_pixbuf_read_pixels(pb) + 373 * gdk_pixbuf_get_rowstride(pb) + 373 * 4;
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), (std::array<int, 4>{46, 158, 91, 255}));
    g_object_unref(pb);

    ASSERT_TRUE(shell::tray_device_status(*app, "none", "", "").ok());
    EXPECT_EQ(property("Title"), "Halvrin.Dorv");
    EXPECT_EQ(labels(menu())[0], "Gerät: verbunden");
}

TEST_F(Tray, MenuHidesAndShowsTheMainWindow) {
    ASSERT_TRUE(main_visible());
    click("Minimieren");
    ASSERT_TRUE(app->run_until([] { return !main_visible(); }, 30s));
    click("Anzeigen");
    ASSERT_TRUE(app->run_until([] { return main_visible(); }, 30s));
}

}  // namespace
}  // namespace halvrin::app
