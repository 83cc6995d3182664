/*
 * Puts the tray icon and its menu on the desktop with GTK and libayatana-appindicator. The
 * embedded PNG is decoded to RGBA pixels, which are kept as the base image and written out again
 * as a file for the indicator to load. After build_tray, changes to image, title and device line
 * go through IndicatorTray, whose setters hand the work to the main thread. Menu clicks travel the
 * other way, from the GTK signal to shell::handle_tray_menu_event with the item's id.
 */
#include "app/tray.hpp"

#include "app/shell/desktop.hpp"
#include "app/shell/tray_dot.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace halvrin::app {

namespace {

const unsigned char kTrayIconPng[] = {
#include "app/tray_icon_png.inc"
};

// Sixteen opaque pixels of (59, 130, 246) when the embedded image cannot be
// decoded.
DecodedIcon fallback_icon() {
    DecodedIcon icon;
    icon.width = icon.height = 4;
    // 16 pixels of 4 bytes give 64 bytes, exactly what write_and_show asks of a 4 x 4 image.
    for (int i = 0; i < 16; ++i) icon.rgba.insert(icon.rgba.end(), {59, 130, 246, 255});
    return icon;
}

std::optional<DecodedIcon> decode_png(const unsigned char* data, std::size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    bool ok = gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf, so the pixels have to be copied out before the loader is
    // released below.
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<DecodedIcon> out;
    if (pb && gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB) {
        DecodedIcon icon;
        icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
        icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
        const int channels = gdk_pixbuf_get_n_channels(pb);
        const int stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
        for (std::uint32_t y = 0; y < icon.height; ++y) {
            // Rows can be padded, so the start comes from the stride and not from width x
            // channels. At 5 pixels of 3 channels a row holds 15 bytes, but with a stride of 16
            // row 2 starts at byte 32.
            const guchar* row = px + std::size_t(y) * std::size_t(stride);
            for (std::uint32_t x = 0; x < icon.width; ++x) {
                const guchar* p = row + std::size_t(x) * std::size_t(channels);
                // An image without an alpha channel becomes fully opaque.
                icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
            }
        }
        out = std::move(icon);
    } else if (!ok) {
        // A loader must be closed before its last reference goes. When the write failed, the close
        // in the && chain was skipped; closing one that is already closed does nothing.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

// The indicator shows an icon file: each new image goes to a new file name so
// that the desktop notices the change.
class IndicatorTray final : public shell::TrayIcon {
public:
    // Keeps plain pointers and takes no references, so the indicator and the menu item must
    // outlive this object.
    IndicatorTray(AppIndicator* indicator, GtkWidget* device_item, std::string dir)
        : indicator_(indicator), device_item_(device_item), dir_(std::move(dir)) {}

    Status set_image(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) override {
        Status result;
        // The lambda refers to locals and `result` is read right after, which relies on
        // run_on_main returning only once the lambda has run. The other setters depend on this
        // too.
        rt::run_on_main([&] { result = write_and_show(rgba, w, h); });
        return result;
    }
    Status set_tooltip(std::string_view text) override {
        // A string_view need not end in a zero byte, which the C call requires.
        std::string t(text);
        rt::run_on_main([&] { app_indicator_set_title(indicator_, t.c_str()); });
        return {};
    }
    Status set_device_text(std::string_view text) override {
        std::string t(text);
        rt::run_on_main([&] { gtk_menu_item_set_label(GTK_MENU_ITEM(device_item_), t.c_str()); });
        return {};
    }

    // Main thread only; build_tray calls it directly, other callers come through set_image. A
    // longer buffer than needed is accepted, a zero width or height is not.
    Status write_and_show(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
        if (rgba.size() < std::size_t{w} * h * 4 || w == 0 || h == 0) return fail("tray image: wrong size");
        // The pixbuf borrows `rgba` without copying or freeing it; the buffer must last until the
        // unref below.
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                                 static_cast<int>(h), static_cast<int>(w * 4), nullptr, nullptr);
        // The first image is "tray-1", stored as "tray-1.png". The indicator is given the name
        // without the ending and finds the file through the theme path.
        auto name = fmt::format("tray-{}", ++serial_);
        auto path = fmt::format("{}/{}.png", dir_, name);
        GError* error = nullptr;
        gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
        g_object_unref(pb);
        // On a failed save the indicator and previous_ are untouched, so the old image stays. The
        // number is used up all the same.
        if (!ok) {
            std::string e = error ? error->message : "cannot write the tray image";
            if (error) g_error_free(error);
            return fail(e);
        }
        app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
        app_indicator_set_icon_full(indicator_, name.c_str(), "Halvrin.Dorv");
        // The old file goes only after the indicator has been pointed to the new one.
        if (!previous_.empty()) ::unlink(previous_.c_str());
        previous_ = path;
        return {};
    }

private:
    AppIndicator* indicator_;
    GtkWidget* device_item_;
    std::string dir_;
    std::string previous_;
    unsigned serial_ = 0;
};

// One per menu item, owned by its signal connection, which deletes it when the handler is
// disconnected or the item destroyed. `app` is not owned and must outlive the menu.
struct MenuContext {
    fw::AppHandle* app;
    std::string id;
};

GtkWidget* menu_item(GtkWidget* menu, fw::AppHandle& app, const char* id, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    auto* ctx = new MenuContext{&app, id};
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<MenuContext*>(data);
            shell::handle_tray_menu_event(*c->app, c->id);
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<MenuContext*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

}  // namespace

DecodedIcon tray_icon() {
    if (auto icon = decode_png(kTrayIconPng, sizeof kTrayIconPng)) return std::move(*icon);
    return fallback_icon();
}

// `device` and `show` are kept because later steps need them: the first to change its text, the
// second as target of the secondary activation.
Status build_tray(fw::AppHandle& app, const std::string& identifier, const std::string& icon_dir) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* device = menu_item(menu, app, "device", std::string(shell::kDeviceItemText).c_str());
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    gtk_widget_show(separator);
    GtkWidget* show = menu_item(menu, app, "show", "Anzeigen");
    menu_item(menu, app, "hide", "Minimieren");
    menu_item(menu, app, "quit", "Beenden");

    auto icon = tray_icon();
    auto state = std::make_shared<shell::TrayState>();
    state->base_rgba = icon.rgba;
    state->width = icon.width;
    state->height = icon.height;

    AppIndicator* indicator = app_indicator_new(identifier.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return fail("tray icon cannot be created");
    // A new indicator starts out passive, which means not displayed.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_title(indicator, std::string(shell::kTrayTooltip).c_str());
    // A double click on a tray icon is the indicator's secondary activation;
    // it does what "Anzeigen" does.
    app_indicator_set_secondary_activate_target(indicator, show);
    auto tray = std::make_shared<IndicatorTray>(indicator, device, icon_dir);
    // The state is registered only after the first image is shown, so a failure here leaves no
    // TrayState behind.
    if (auto s = tray->write_and_show(icon.rgba, icon.width, icon.height); !s) return s;
    state->tray = tray;
    app.state().manage(state);
    return {};
}

}  // namespace halvrin::app
