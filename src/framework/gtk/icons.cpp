/*
 * Loads pictures through GdkPixbuf and hands them on as plain RGBA copies, so no pixbuf outlives
 * the call that made it. Both loaders end in image_of, which refuses a null pixbuf;
 * load_window_icon relies on that when the theme and the built-in bytes have both failed, and then
 * logs a warning.
 */
#include "framework/gtk/icons.hpp"

#include "core/log.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <string>

namespace halvrin::fw::gtk {

namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::framework";

// 8-bit RGB or RGBA pixels as RGBA rows from the top.
std::optional<Image> image_of(GdkPixbuf* pb) {
    if (!pb || gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB) {
        return std::nullopt;
    }
    Image icon;
    icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
    icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
    const int channels = gdk_pixbuf_get_n_channels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
    for (std::uint32_t y = 0; y < icon.height; ++y) {
        // Rows may be padded, so the step is the stride and not width times channels: three RGB
        // pixels take 9 bytes, but with a stride of 12 row 1 starts at byte 12.
        const guchar* row = px + std::size_t(y) * std::size_t(stride);
        for (std::uint32_t x = 0; x < icon.width; ++x) {
            const guchar* p = row + std::size_t(x) * std::size_t(channels);
            icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
        }
    }
    return icon;
}

}  // namespace

std::optional<Image> decode_png(const unsigned char* data, std::size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    bool ok = gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf, so the pixels are copied out before the loader is released.
    std::optional<Image> out = ok ? image_of(gdk_pixbuf_loader_get_pixbuf(loader)) : std::nullopt;
    // A loader has to be closed before its last reference goes, after a failed write too.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return out;
}

int standard_icon_size() {
    int width = 0, height = 0;
    if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &width, &height) || width <= 0) return 32;
    return width;
}

std::optional<Image> load_window_icon(std::string_view icon_name, std::span<const unsigned char> built_in) {
    const int size = standard_icon_size();
    const std::string name(icon_name);
    GdkPixbuf* pb = nullptr;
    if (!name.empty()) {
        // A theme object of its own: the default one needs a display.
        GtkIconTheme* theme = gtk_icon_theme_new();
        pb = gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
        g_object_unref(theme);
    }
    if (!pb && !built_in.empty()) {
        GInputStream* in = g_memory_input_stream_new_from_data(built_in.data(), static_cast<gssize>(built_in.size()),
                                                               nullptr);
        // TRUE keeps the proportions: a 64 by 32 image at size 32 becomes 32 by 16. The stream
        // reads built_in in place, so the bytes must stay valid until it is released.
        pb = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, nullptr);
        g_object_unref(in);
    }
    std::optional<Image> icon = image_of(pb);
    if (pb) g_object_unref(pb);
    if (!icon) log::warn(kTarget, "window icon: neither the icon theme's \"{}\" nor the built-in image can be loaded", name);
    return icon;
}

}  // namespace halvrin::fw::gtk
