/*
 * Puts an indicator with a menu on the desktop and keeps its icon in PNG files, since the
 * indicator takes an icon by name and directory, not as pixels. make_tray builds the menu, hands
 * it to the indicator and shows the first image directly, so it must run on the main thread; later
 * changes get there through rt::run_on_main. A click travels from the GTK item through its
 * MenuContext to the one handler shared by the whole menu.
 */
#include "framework/gtk/tray.hpp"

#include "core/runtime.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

namespace halvrin::fw::gtk {

std::optional<Image> decode_png(const unsigned char* data, std::size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    bool ok = gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    // Borrowed from the loader, which is why the loader is released only after the rows are
    // copied.
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<Image> out;
    if (pb && gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB) {
        Image icon;
        icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
        icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
        const int channels = gdk_pixbuf_get_n_channels(pb);
        const int stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
        for (std::uint32_t y = 0; y < icon.height; ++y) {
            const guchar* row = px + std::size_t(y) * std::size_t(stride);
            for (std::uint32_t x = 0; x < icon.width; ++x) {
                const guchar* p = row + std::size_t(x) * std::size_t(channels);
                icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
            }
        }
        out = std::move(icon);
    } else if (!ok) {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

namespace {

// Owns the indicator reference and the newest icon file. The menu belongs to the indicator and the
// items to the menu, so the widgets in items_ are borrowed and valid only while the indicator
// keeps that menu.
class IndicatorTray final : public TrayIcon {
public:
    IndicatorTray(AppIndicator* indicator, std::vector<std::pair<std::string, GtkWidget*>> items, std::string dir,
                  std::string description)
        : indicator_(indicator), items_(std::move(items)), dir_(std::move(dir)), description_(std::move(description)) {}
    ~IndicatorTray() override {
        if (!previous_.empty()) ::unlink(previous_.c_str());
        g_object_unref(indicator_);
    }

    Status set_image(const Image& image) override {
        Status result;
        // The lambda writes to a local by reference, so run_on_main has to finish it before
        // returning; the other setters depend on this too.
        rt::run_on_main([&] { result = write_and_show(image); });
        return result;
    }
    Status set_title(std::string_view text) override {
        std::string t(text);
        rt::run_on_main([&] { app_indicator_set_title(indicator_, t.c_str()); });
        return {};
    }
    Status set_item_text(std::string_view item, std::string_view text) override {
        std::string t(text);
        // Starts as a failure that a match overwrites. The loop goes on after a match, so items
        // sharing an id are all relabelled.
        Status result = fail(fmt::format("tray item not found: {}", item));
        rt::run_on_main([&] {
            for (const auto& [id, widget] : items_) {
                if (id != item) continue;
                gtk_menu_item_set_label(GTK_MENU_ITEM(widget), t.c_str());
                result = {};
            }
        });
        return result;
    }

    Status write_and_show(const Image& image) {
        const auto w = image.width, h = image.height;
        // A 32 by 32 image needs 32 * 32 * 4 = 4096 bytes; a longer buffer passes and its tail is
        // ignored.
        if (w == 0 || h == 0 || image.rgba.size() < std::size_t{w} * h * 4) return fail("tray image: wrong size");
        // The pixbuf reads image.rgba in place, without a copy, so it must be released while the
        // image is still alive.
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                                 static_cast<int>(h), static_cast<int>(w * 4), nullptr, nullptr);
        auto name = fmt::format("tray-{}", ++serial_);
        auto path = fmt::format("{}/{}.png", dir_, name);
        GError* error = nullptr;
        gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
        g_object_unref(pb);
        // Returning here leaves the indicator and previous_ as they were, so the last good image
        // stays in use.
        if (!ok) {
            std::string e = error ? error->message : "cannot write the tray image";
            if (error) g_error_free(error);
            return fail(e);
        }
        app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
        app_indicator_set_icon_full(indicator_, name.c_str(), description_.c_str());
        // The old file goes only after the indicator has been given the new name, so the name it
        // holds keeps its file.
        if (!previous_.empty()) ::unlink(previous_.c_str());
        previous_ = path;
        return {};
    }

private:
    AppIndicator* indicator_;
    std::vector<std::pair<std::string, GtkWidget*>> items_;
    std::string dir_;
    std::string description_;  // the icon's accessible description: the first title
    std::string previous_;
    // Raised before use, so the files run tray-1, tray-2 and so on; a failed write uses up its
    // number.
    unsigned serial_ = 0;
};

// What one menu item needs when it is chosen. app is a plain pointer, so the AppHandle must
// outlive the menu.
struct MenuContext {
    AppHandle* app;
    std::shared_ptr<TrayMenuHandler> handler;
    std::string id;
};

GtkWidget* menu_item(GtkWidget* menu, AppHandle& app, const std::shared_ptr<TrayMenuHandler>& handler,
                     const TrayMenuItem& spec) {
    if (spec.id.empty()) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
        gtk_widget_show(separator);
        return separator;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(spec.text.c_str());
    auto* ctx = new MenuContext{&app, handler, spec.id};
    // GTK deletes ctx through the destroy notify when the connection ends, at the latest with the
    // item itself.
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<MenuContext*>(data);
            if (*c->handler) (*c->handler)(*c->app, c->id);
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<MenuContext*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_tray(AppHandle& app, const TraySpec& spec, TrayMenuHandler on_item) {
    auto handler = std::make_shared<TrayMenuHandler>(std::move(on_item));
    GtkWidget* menu = gtk_menu_new();
    std::vector<std::pair<std::string, GtkWidget*>> items;
    for (const auto& item : spec.menu) items.emplace_back(item.id, menu_item(menu, app, handler, item));

    AppIndicator* indicator = app_indicator_new(spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        // A new menu has only a floating reference; sinking and then dropping it frees the menu
        // with its items and their contexts.
        g_object_ref_sink(menu);
        g_object_unref(menu);
        return fail("tray icon cannot be created");
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_title(indicator, spec.title.c_str());
    for (const auto& [id, widget] : items) {
        // Separators have an empty id; without the first test they would match a spec that names
        // no activate item.
        if (!id.empty() && id == spec.activate_item) app_indicator_set_secondary_activate_target(indicator, widget);
    }
    // From here the tray owns the indicator, so a failed first image releases it through the
    // destructor. items is moved away, so the loop above has to come first.
    auto tray = std::make_shared<IndicatorTray>(indicator, std::move(items), spec.icon_dir, spec.title);
    if (auto s = tray->write_and_show(spec.icon); !s) return fail(s.error());
    return std::shared_ptr<TrayIcon>(std::move(tray));
}

}  // namespace halvrin::fw::gtk
