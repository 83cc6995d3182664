/*
 * Answers the pages' window and web view commands with GTK calls on the live windows. A command
 * for one window takes the label the page sent, or the caller's own when there is none, looks the
 * window up afresh and fails if it is not found; add_read and add_action hold that path for most
 * of them. Sizes and positions pass through size_json and point_json, which turn GTK's units into
 * device pixels. A window not yet realised has no GdkWindow and gets a fallback answer instead of
 * an error. Both plug-ins keep a plain pointer to the gtk::App, which must outlive them.
 */
#include "framework/plugins/gui/window.hpp"

#include "framework/gtk/native.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace halvrin::fw::plugins {

namespace {

// What the window commands answer, members in the order they are written.
using Json = nlohmann::ordered_json;
using gtk::Native;

// The label is optional here and in the other structs that carry one: left out, target() puts the
// calling window in its place.
struct LabelArgs {
    std::optional<std::string> label;
    static constexpr auto fields = std::tuple{ipc::field("label", &LabelArgs::label)};
};
struct TitleArgs {
    std::optional<std::string> label;
    std::string value;
    static constexpr auto fields = std::tuple{ipc::field("label", &TitleArgs::label), ipc::field("value", &TitleArgs::value)};
};
struct FlagArgs {
    std::optional<std::string> label;
    bool value = false;
    static constexpr auto fields = std::tuple{ipc::field("label", &FlagArgs::label), ipc::field("value", &FlagArgs::value)};
};
// Device pixels, the unit in which the monitor commands answer. They are 64-bit so that the
// comparison with scaled monitor edges cannot overflow.
struct PointArgs {
    std::int64_t x = 0;
    std::int64_t y = 0;
    static constexpr auto fields = std::tuple{ipc::field("x", &PointArgs::x), ipc::field("y", &PointArgs::y)};
};
// Plain json, unlike the ordered kind used for answers; the object goes on to window_spec_from as
// it came.
struct CreateArgs {
    nlohmann::json options;
    static constexpr auto fields = std::tuple{ipc::field("options", &CreateArgs::options)};
};

// Only an absent label falls back to the caller. An empty string counts as a label and is looked
// up like one.
std::string target(const std::optional<std::string>& label, const Caller& caller) {
    return label ? *label : caller.window;
}

// The pointer is borrowed from the application, so callers use it within the command and do not
// store it; the next call looks it up again by label.
Result<GtkWindow*> find_window(gtk::App& app, const std::string& label) {
    if (auto* w = Native::window(app, label)) return w;
    return fail(fmt::format("window not found: {}", label));
}

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// GTK counts in units that each cover scale by scale device pixels. A window of 800 by 600 at
// scale 2 is answered as 1600 by 1200.
Json size_json(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
Json point_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// The state bits live on the GdkWindow, which exists only once the widget is realised. Before that
// no bit is set, so a new window reads as neither fullscreen nor minimised.
GdkWindowState state_of(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

Json monitor_json(GdkMonitor* m) {
    // No monitor becomes JSON null, so callers can pass on whatever a lookup gave them.
    if (!m) return nullptr;
    GdkRectangle geo{}, work{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    // Each monitor is scaled by its own factor. One placed at x 1920 with scale 2 is reported at
    // 3840, and monitor_from_point multiplies in the same way, so the two agree.
    const int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"size", size_json(geo.width, geo.height, scale)},
            {"position", point_json(geo.x, geo.y, scale)},
            {"scaleFactor", scale},
            {"workArea", {{"position", point_json(work.x, work.y, scale)}, {"size", size_json(work.width, work.height, scale)}}}};
}

GdkMonitor* primary_monitor() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return nullptr;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // GDK may know of no primary monitor; the first one then stands in, and with no monitor at all
    // this is null.
    return m ? m : gdk_display_get_monitor(d, 0);
}

// Dark when the application setting asks for it or when the theme's name says so. The name is
// lowered first, so "Adwaita-dark", "Yaru-Dark" and "Adwaita:dark" all count, while a name with
// "dark" elsewhere does not. Without settings the answer is "light".
std::string theme() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return "light";
    gboolean dark = FALSE;
    gchar* name = nullptr;
    // g_object_get hands out a copy of the name, which is freed once it is in the string.
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    std::string n = name ? name : "";
    g_free(name);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // bytes above 127 can have as plain char.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
}

using Read = std::function<Json(gtk::App&, GtkWindow*, const std::string& label)>;
using Act = std::function<void(GtkWindow*)>;

// A command on the target window: a read answers its value, an action null.
void add_read(ipc::Dispatcher& c, gtk::App& app, std::string_view name, Read read) {
    // The handler captures this pointer and not the function's reference parameter; the
    // application itself must live as long as the command.
    auto* a = &app;
    (void)c.add(ipc::Sync<LabelArgs, Caller>{name}, [a, read](const Caller& caller, const LabelArgs& args) -> Result<Json> {
        auto label = target(args.label, caller);
        // Looked up at each call and not at registration, so a command for a window closed in the
        // meantime fails with its label instead of using a dead pointer.
        auto w = find_window(*a, label);
        if (!w) return fail(w.error());
        return read(*a, *w, label);
    });
}

void add_action(ipc::Dispatcher& c, gtk::App& app, std::string_view name, Act act) {
    // Built on add_read to share its lookup and its error. The null is sent as soon as GTK has
    // been asked; the window manager may carry out a change such as maximising later, so a read
    // straight afterwards can still show the old state.
    add_read(c, app, name, [act](gtk::App&, GtkWindow* w, const std::string&) {
        act(w);
        return Json(nullptr);
    });
}

// A page's window: created and, when it says so, given the focus.
Result<Json> create(gtk::App& app, const nlohmann::json& options, const ReservedLabels& reserved) {
    // The spec is built from the page's options together with the reserved labels, and a failure
    // there returns before any window is made. Both plug-ins create windows through this function.
    auto spec = window_spec_from(options, reserved);
    if (!spec) return fail(spec.error());
    if (auto s = app.create_window(*spec); !s) return fail(s.error());
    return Json(nullptr);
}

}  // namespace

// Fills a dispatcher with the window commands. All are registered as Sync and answer from within
// the handler, without handing GTK work to another thread.
Plugin window_plugin(gtk::App& app, ReservedLabels reserved) {
    Plugin p;
    p.name = "window";
    p.setup = [](AppHandle&) -> Status { return {}; };
    auto& c = p.commands;
    auto* a = &app;

    (void)c.add(ipc::Sync<ipc::NoArgs>{"get_all_windows"},
                [a](const ipc::NoArgs&) -> Result<Json> { return a->window_labels(); });
    add_read(c, app, "scale_factor", [](gtk::App&, GtkWindow* w, const std::string&) { return Json(scale_of(w)); });
    add_read(c, app, "inner_size", [](gtk::App&, GtkWindow* w, const std::string&) {
        int width = 0, height = 0;
        // The size of the content, without a frame drawn by the window manager; it needs no
        // GdkWindow, so it also works before the window is realised.
        gtk_window_get_size(w, &width, &height);
        return size_json(width, height, scale_of(w));
    });
    add_read(c, app, "outer_size", [](gtk::App&, GtkWindow* w, const std::string&) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // The frame can be measured only on a GdkWindow. Until there is one, the inner size is the
        // answer.
        if (!gdk) {
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            return size_json(width, height, scale_of(w));
        }
        GdkRectangle r{};
        // The extents include the title bar and borders that the window manager adds, so with such
        // a frame this is larger than inner_size.
        gdk_window_get_frame_extents(gdk, &r);
        return size_json(r.width, r.height, scale_of(w));
    });
    add_read(c, app, "inner_position", [](gtk::App&, GtkWindow* w, const std::string&) {
        int x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
            // The origin of the content in root coordinates, while outer_position takes the corner
            // of the frame; the two differ by the decorations' left and top edges.
            gdk_window_get_origin(gdk, &x, &y);
        } else {
            gtk_window_get_position(w, &x, &y);
        }
        return point_json(x, y, scale_of(w));
    });
    add_read(c, app, "outer_position", [](gtk::App&, GtkWindow* w, const std::string&) {
        int x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
            GdkRectangle r{};
            // The same call as in outer_size, so position and size describe one and the same
            // rectangle.
            gdk_window_get_frame_extents(gdk, &r);
            x = r.x;
            y = r.y;
        } else {
            gtk_window_get_position(w, &x, &y);
        }
        return point_json(x, y, scale_of(w));
    });
    add_read(c, app, "is_fullscreen",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
    add_read(c, app, "is_minimized",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
    add_read(c, app, "is_maximized",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_window_is_maximized(w) != FALSE); });
    add_read(c, app, "is_focused",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_window_is_active(w) != FALSE); });
    add_read(c, app, "is_decorated",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_window_get_decorated(w) != FALSE); });
    add_read(c, app, "is_resizable",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_window_get_resizable(w) != FALSE); });
    add_read(c, app, "is_maximizable", [](gtk::App& a, GtkWindow* w, const std::string& label) {
        const auto* spec = Native::spec(a, label);
        // GTK has no property of its own for this, so the flag comes from the spec the window was
        // made with. A window that cannot be resized is never maximizable, whatever its spec says;
        // one without a spec counts as allowed.
        return Json(gtk_window_get_resizable(w) && (!spec || spec->maximizable));
    });
    add_read(c, app, "is_minimizable", [](gtk::App& a, GtkWindow*, const std::string& label) {
        const auto* spec = Native::spec(a, label);
        // Answered from the spec alone; without one, the window counts as minimizable.
        return Json(!spec || spec->minimizable);
    });
    add_read(c, app, "is_closable",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_window_get_deletable(w) != FALSE); });
    add_read(c, app, "is_visible",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
    add_read(c, app, "is_enabled",
             [](gtk::App&, GtkWindow* w, const std::string&) { return Json(gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE); });
    add_read(c, app, "is_always_on_top", [](gtk::App& a, GtkWindow* w, const std::string& label) {
        // The live state wins once the window is realised, since it may have changed since
        // creation. Before that, the spec's wish is reported, and without a spec the answer is
        // false, unlike the two commands above.
        if (gtk_widget_get_window(GTK_WIDGET(w))) return Json((state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0);
        const auto* spec = Native::spec(a, label);
        return Json(spec && spec->always_on_top);
    });
    add_read(c, app, "title", [](gtk::App&, GtkWindow* w, const std::string&) {
        const char* t = gtk_window_get_title(w);
        // GTK gives null for a window whose title was never set; building a string from null would
        // be undefined, so an empty one is used.
        return Json(t ? t : "");
    });
    add_read(c, app, "theme", [](gtk::App&, GtkWindow*, const std::string&) { return Json(theme()); });
    add_read(c, app, "current_monitor", [](gtk::App&, GtkWindow* w, const std::string&) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        GdkDisplay* d = gdk_display_get_default();
        // A window not yet realised is on no monitor, so the primary one is given for it.
        return monitor_json(gdk && d ? gdk_display_get_monitor_at_window(d, gdk) : primary_monitor());
    });
    // Mobile systems' notions: none on this desktop.
    add_read(c, app, "activity_name", [](gtk::App&, GtkWindow*, const std::string&) { return Json(nullptr); });
    add_read(c, app, "scene_identifier", [](gtk::App&, GtkWindow*, const std::string&) { return Json(nullptr); });
    (void)c.add(ipc::Sync<ipc::NoArgs>{"primary_monitor"},
                [](const ipc::NoArgs&) -> Result<Json> { return monitor_json(primary_monitor()); });
    (void)c.add(ipc::Sync<ipc::NoArgs>{"available_monitors"}, [](const ipc::NoArgs&) -> Result<Json> {
        Json out = Json::array();
        if (GdkDisplay* d = gdk_display_get_default()) {
            for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        }
        return out;
    });
    (void)c.add(ipc::Sync<PointArgs>{"monitor_from_point"}, [](const PointArgs& pt) -> Result<Json> {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return Json(nullptr);
        // Outside every monitor there is none, not the nearest one.
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle geo{};
            gdk_monitor_get_geometry(m, &geo);
            const std::int64_t s = gdk_monitor_get_scale_factor(m);
            // Both edges are scaled to device pixels before the comparison. At scale 2, a monitor
            // at x 1920 and 1920 wide covers 3840 up to but not including 7680. Leaving out the
            // far edge keeps a point on the border between two neighbours from matching both. The
            // position is widened to 64 bits before the width is added.
            if (pt.x >= geo.x * s && pt.x < (std::int64_t{geo.x} + geo.width) * s && pt.y >= geo.y * s &&
                pt.y < (std::int64_t{geo.y} + geo.height) * s) {
                return monitor_json(m);
            }
        }
        return Json(nullptr);
    });
    (void)c.add(ipc::Sync<ipc::NoArgs>{"cursor_position"}, [](const ipc::NoArgs&) -> Result<Json> {
        GdkDisplay* d = gdk_display_get_default();
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // One check covers the whole chain above: no display, no seat and no pointing device all
        // end here.
        if (!pointer) return fail("no pointer");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        // The factor is that of the monitor under the pointer: a position of 10, 20 at scale 2
        // becomes 20, 40. With no monitor the values stay as they are.
        return point_json(x, y, m ? gdk_monitor_get_scale_factor(m) : 1);
    });

    add_action(c, app, "show", [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    add_action(c, app, "hide", [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    // As the close button: the program's close behaviour decides.
    add_action(c, app, "close", [](GtkWindow* w) { gtk_window_close(w); });
    add_action(c, app, "minimize", [](GtkWindow* w) { gtk_window_iconify(w); });
    add_action(c, app, "unminimize", [](GtkWindow* w) { gtk_window_deiconify(w); });
    add_action(c, app, "maximize", [](GtkWindow* w) { gtk_window_maximize(w); });
    add_action(c, app, "unmaximize", [](GtkWindow* w) { gtk_window_unmaximize(w); });
    add_action(c, app, "internal_toggle_maximize", [](GtkWindow* w) {
        // A window of fixed size is left alone, and the page still gets null and no error.
        if (!gtk_window_get_resizable(w)) return;
        gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    });
    // Presenting also shows a hidden window and restores a minimised one, so this does more than
    // move the keyboard focus.
    add_action(c, app, "set_focus", [](GtkWindow* w) { gtk_window_present(w); });
    (void)c.add(ipc::Sync<FlagArgs, Caller>{"set_fullscreen"}, [a](const Caller& caller, const FlagArgs& args) -> Result<Json> {
        // Written out here because add_action passes on the window only, and this command needs
        // the page's value too.
        auto w = find_window(*a, target(args.label, caller));
        if (!w) return fail(w.error());
        args.value ? gtk_window_fullscreen(*w) : gtk_window_unfullscreen(*w);
        return Json(nullptr);
    });
    (void)c.add(ipc::Sync<TitleArgs, Caller>{"set_title"}, [a](const Caller& caller, const TitleArgs& args) -> Result<Json> {
        // Checked before the lookup, so a title that is too long is refused for an unknown label
        // as well.
        if (args.value.size() > kMaxTitleBytes) return fail(ipc::invalid_args_text("value", "set_title", "title too long"));
        auto w = find_window(*a, target(args.label, caller));
        if (!w) return fail(w.error());
        gtk_window_set_title(*w, args.value.c_str());
        return Json(nullptr);
    });
    (void)c.add(ipc::Sync<CreateArgs>{"create"},
                [a, reserved](const CreateArgs& args) { return create(*a, args.options, reserved); });
    return p;
}

// Offers the web view side of the same windows. It shares target(), the JSON helpers and create()
// with the window plug-in and looks views up through the application by label.
Plugin webview_plugin(gtk::App& app, ReservedLabels reserved) {
    Plugin p;
    p.name = "webview";
    p.setup = [](AppHandle&) -> Status { return {}; };
    auto& c = p.commands;
    auto* a = &app;
    // Every window holds one web view under its own label.
    (void)c.add(ipc::Sync<ipc::NoArgs>{"get_all_webviews"}, [a](const ipc::NoArgs&) -> Result<Json> {
        Json out = Json::array();
        // One label fills both members, as view and window share it; a page can use it for the
        // commands of either plug-in.
        for (const auto& label : a->window_labels()) out.push_back({{"label", label}, {"windowLabel", label}});
        return out;
    });
    // Does for web views what add_read does for windows: picks the label, looks it up and names it
    // in the error. Each handler below holds its own copy of this lambda.
    auto view_of = [a](const std::optional<std::string>& label, const Caller& caller) -> Result<WebKitWebView*> {
        auto l = target(label, caller);
        if (auto* v = Native::webview(*a, l)) return v;
        return fail(fmt::format("webview not found: {}", l));
    };
    (void)c.add(ipc::Sync<LabelArgs, Caller>{"webview_position"},
                [view_of](const Caller& caller, const LabelArgs& args) -> Result<Json> {
                    auto v = view_of(args.label, caller);
                    if (!v) return fail(v.error());
                    GtkWidget* w = GTK_WIDGET(*v);
                    int x = 0, y = 0;
                    // Moves the view's own corner into the coordinates of its top-level window, so
                    // the result is relative to that window and not to the screen. Both values
                    // start at 0, which is the answer if GTK cannot translate.
                    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
                    return point_json(x, y, gtk_widget_get_scale_factor(w));
                });
    (void)c.add(ipc::Sync<LabelArgs, Caller>{"webview_size"},
                [view_of](const Caller& caller, const LabelArgs& args) -> Result<Json> {
                    auto v = view_of(args.label, caller);
                    if (!v) return fail(v.error());
                    GtkAllocation al{};
                    // The allocation is the space GTK's layout gave the view, in GTK's units, and
                    // is scaled like any window size.
                    gtk_widget_get_allocation(GTK_WIDGET(*v), &al);
                    return size_json(al.width, al.height, gtk_widget_get_scale_factor(GTK_WIDGET(*v)));
                });
    // The calling web view's own inspector, opened or closed.
    (void)c.add(ipc::Sync<ipc::NoArgs, Caller>{"internal_toggle_devtools"},
                [view_of](const Caller& caller, const ipc::NoArgs&) -> Result<Json> {
                    // No label is passed, so a page can open the inspector of its own view only.
                    auto v = view_of(std::nullopt, caller);
                    if (!v) return fail(v.error());
                    WebKitSettings* settings = webkit_web_view_get_settings(*v);
                    // Must come before the inspector is shown: WebKit offers it only while
                    // developer extras are enabled.
                    webkit_settings_set_enable_developer_extras(settings, TRUE);
                    WebKitWebInspector* inspector = webkit_web_view_get_inspector(*v);
                    // The inspector has a web view of its own only while it is open, so a null
                    // here means that it is closed and should be shown.
                    if (webkit_web_inspector_get_web_view(inspector)) {
                        webkit_web_inspector_close(inspector);
                    } else {
                        webkit_web_inspector_show(inspector);
                    }
                    return Json(nullptr);
                });
    (void)c.add(ipc::Sync<CreateArgs>{"create_webview_window"},
                [a, reserved](const CreateArgs& args) { return create(*a, args.options, reserved); });
    return p;
}

}  // namespace halvrin::fw::plugins
