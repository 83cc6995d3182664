// The tray on the session bus, read the way a desktop's tray host reads it:
// a small StatusNotifierWatcher takes the item's registration, then the
// item's properties and its menu layout are read and its menu clicked.
#include "app/shell/tray_dot.hpp"
#include "app/shell/windows.hpp"
#include "app/tray_icon.hpp"
#include "framework/gtk/app.hpp"
#include "support/temp_dir.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>

namespace halvrin::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Records who registered which item.
struct Watcher {
    // Guards service and sender, which on_call writes and the suite setup reads. own_name is set
    // before the object is registered, so on_call reads it without the lock.
    std::mutex mu;
    std::string service;  // the item's bus name or object path as sent
    std::string sender;
    guint owner = 0;
    guint object = 0;
    std::string own_name;

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        // Other programs on the same test bus may register items too; only
        // this process's own item counts.
        if (std::string_view(method) == "RegisterStatusNotifierItem" && w->own_name == sender) {
            // The "&s" format borrows the string from params, so it is copied into service while
            // the call is still being handled.
            const gchar* s = nullptr;
            g_variant_get(params, "(&s)", &s);
            std::lock_guard lock(w->mu);
            w->service = s;
            w->sender = sender;
        }
        // Each method gets the same empty reply, including registrations that were ignored above,
        // so no caller is left waiting for its timeout.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer) {
        // Reports a host as present without one having registered. The list of registered items
        // falls through to the last line and is always empty; what was registered is kept in
        // service and sender instead.
        std::string_view p(prop);
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    void start(GDBusConnection* bus) {
        // Must come before the object is registered, since on_call compares each sender with it.
        own_name = g_dbus_connection_get_unique_name(bus);
        static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // The name is requested after the object is exported, so a caller that finds the name also
        // finds something to answer at its path.
        owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
    }
};

// One app, one watcher and one tray item serve the whole suite, so what a test changes in the tray
// stays changed for the tests after it.
struct Tray : ::testing::Test {
    static inline std::unique_ptr<fw::gtk::App> app;
    static inline GDBusConnection* bus = nullptr;
    static inline Watcher watcher;
    static inline std::unique_ptr<test::TempDir> dir;
    static inline std::string item_name, item_path, menu_path;

    static void SetUpTestSuite() {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus, nullptr) << "needs a session bus";
        // The watcher has to stand before build_tray runs, so that the item finds someone to
        // register with.
        watcher.start(bus);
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
        // Given to build_tray and kept for the whole suite: the icon named on the bus is later
        // looked up here as a PNG file.
        dir = std::make_unique<test::TempDir>("halvrin-tray");
        ASSERT_TRUE(shell::build_tray(*app, "org.example.traytest", dir->path().string(), tray_icon()).ok());
        // The registration reaches on_call through the main loop, so the loop has to run while
        // waiting for it.
        ASSERT_TRUE(app->run_until(
            [] {
                std::lock_guard lock(watcher.mu);
                return !watcher.service.empty();
            },
            60s));
        std::lock_guard lock(watcher.mu);
        // The item registers either its object path (sender is its name) or its bus name.
        if (watcher.service.starts_with("/")) {
            item_name = watcher.sender;
            item_path = watcher.service;
        } else {
            item_name = watcher.service;
            item_path = "/StatusNotifierItem";
        }
    }
    static void TearDownTestSuite() {
        app.reset();
        if (bus) g_object_unref(bus);
    }

    // A bus call answered by this process's own main loop: made on another
    // thread while the main loop runs.
    static GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* params) {
        // A synchronous call on this thread would block the very loop that has to answer it. The
        // call gives up after 30 seconds, before the 60 seconds allowed to the loop below.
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
        // Joins the result even if the loop stopped waiting first, so the locals captured by
        // reference outlive the thread's use of them.
        return f.get();
    }

    // Gives the property's text, or an empty string if the call failed or the value is of another
    // type.
    static std::string property(const char* name) {
        GVariant* r = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!r) return "";
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        // Object paths are accepted beside plain strings because Menu is one. The text is copied
        // before the variant that holds it is released.
        std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(v, nullptr)
                              : "";
        g_variant_unref(v);
        g_variant_unref(r);
        return out;
    }

    // The menu's items in order: label, or "-" for a separator; with their ids.
    static std::vector<std::pair<std::string, int>> menu() {
        if (menu_path.empty()) menu_path = property("Menu");
        const gchar* none[] = {nullptr};
        // Asks for the layout from the root (id 0) at full depth (-1); the empty name list
        // requests every property.
        GVariant* r = call(menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
        std::vector<std::pair<std::string, int>> items;
        if (!r) return items;
        // Child 0 of the reply is the layout's revision, child 1 the root node. A node is its id,
        // its properties and its children, hence index 2 next.
        GVariant* layout = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // Children arrive each wrapped in a variant, which has to be opened before the id and
            // properties can be read.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            const gchar* type = nullptr;
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "type", "&s", &type);
            bool visible = true;
            g_variant_lookup(props, "visible", "b", &visible);
            // The type decides before the label: a separator becomes "-", and an item with neither
            // becomes an empty string. label and type point into props, so this copy must be made
            // before props is released.
            if (visible) items.emplace_back(type && std::string_view(type) == "separator" ? "-" : (label ? label : ""), id);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(r);
        return items;
    }

    // Looks the id up in a freshly read menu, which also fills menu_path for the call below, and
    // clicks the first item with that label. The return means the event was answered, not that its
    // effect is visible yet, so callers wait for the effect.
    static void click(const std::string& label) {
        for (const auto& [l, id] : menu()) {
            if (l != label) continue;
            // The event's data and timestamp are both sent as 0.
            GVariant* r = call(menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            if (r) g_variant_unref(r);
            return;
        }
        ADD_FAILURE() << "no menu item " << label;
    }

    static bool main_visible() { return app->window_visible("main"); }
};

std::vector<std::string> labels(const std::vector<std::pair<std::string, int>>& items) {
    std::vector<std::string> out;
    for (const auto& [l, id] : items) out.push_back(l);
    return out;
}

// Expects the first line as it stands before a device status is set. The next test changes that
// line in the shared app, so this one has to run ahead of it.
TEST_F(Tray, IndicatorAndMenuOnTheBus) {
    EXPECT_EQ(property("Title"), "Halvrin.Dorv");
    EXPECT_EQ(property("Status"), "Active");
    EXPECT_EQ(labels(menu()), (std::vector<std::string>{"Gerät: …", "-", "Anzeigen", "Minimieren", "Beenden"}));
}

TEST_F(Tray, DeviceStatusChangesDotTooltipAndFirstLine) {
    ASSERT_TRUE(shell::tray_device_status(*app, "ok", "VPN\naktiv", "Gerät: verbunden").ok());
    // The tooltip is appended to the title after a dash, with its line break dropped: "VPN\naktiv"
    // becomes "VPNaktiv".
    EXPECT_EQ(property("Title"), "Halvrin.Dorv – VPNaktiv");
    EXPECT_EQ(labels(menu())[0], "Gerät: verbunden");
    // The icon the bus names shows the dot of the level.
    auto icon = property("IconName");
    auto file = dir->path() / (icon + ".png");
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(pb, nullptr) << file;
    // Samples the pixel at column 373, row 373. Rows may be padded, so the row offset uses the
    // rowstride; the factor 4 relies on the image having an alpha channel. The expected value is
    // an opaque green.
    const guchar* px = gdk_pixbuf_read_pixels(pb) + 373 * gdk_pixbuf_get_rowstride(pb) + 373 * 4;
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), (std::array<int, 4>{46, 158, 91, 255}));
    g_object_unref(pb);

    // An empty tooltip takes the title back to the bare name, while an empty menu text leaves the
    // first line as it was.
    ASSERT_TRUE(shell::tray_device_status(*app, "none", "", "").ok());
    EXPECT_EQ(property("Title"), "Halvrin.Dorv");
    EXPECT_EQ(labels(menu())[0], "Gerät: verbunden");
}

TEST_F(Tray, MenuHidesAndShowsTheMainWindow) {
    // Both clicks need this starting state: if the window were already hidden, the first wait
    // would pass without the click having done anything.
    ASSERT_TRUE(main_visible());
    click("Minimieren");
    // Hiding may finish after the click was answered, so the loop runs until the window's state
    // follows.
    ASSERT_TRUE(app->run_until([] { return !main_visible(); }, 30s));
    click("Anzeigen");
    ASSERT_TRUE(app->run_until([] { return main_visible(); }, 30s));
}

}  // namespace
}  // namespace halvrin::app
