// The program's window icon, loaded before any display is opened (as the
// start-up context does): from the installed icon theme, else from the PNG
// built into the program, at the desktop's standard size; nothing when
// neither can be read.
#include "framework/gtk/icons.hpp"
#include "support/temp_dir.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvrin::fw::gtk {
namespace {

// A square PNG of one colour.
std::string png(int size, guint32 rgba) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pb, rgba);
    gchar* buf = nullptr;
    gsize len = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr));
    std::string out(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(WindowIcon, ThemeFirstThenBuiltInThenNothing) {
    // This folder comes first among the icon themes (read once per process,
    // so first); the system's stays for the MIME database.
    test::TempDir share{"halvrin-icons"};
    const auto apps = share.path() / "icons" / "hicolor" / "48x48" / "apps";
    std::filesystem::create_directories(apps);
    std::ofstream(share.path() / "icons" / "hicolor" / "index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n";
    std::ofstream(apps / "org.example.iconic.png", std::ios::binary) << png(48, 0xff000000 | 0xff);  // red
    setenv("XDG_DATA_DIRS", (share.path().string() + ":/usr/share").c_str(), 1);
    setenv("XDG_DATA_HOME", (share.path() / "home").c_str(), 1);

    const int size = standard_icon_size();
    EXPECT_EQ(size, 32);
    const std::string blue = png(64, 0x0000ffff);

    auto themed = load_window_icon("org.example.iconic", bytes(blue));
    ASSERT_TRUE(themed.has_value());
    EXPECT_EQ(themed->width, 32u);
    EXPECT_EQ(themed->height, 32u);
    EXPECT_EQ(std::vector<std::uint8_t>(themed->rgba.begin(), themed->rgba.begin() + 4),
              (std::vector<std::uint8_t>{0xff, 0, 0, 0xff}));

    auto built_in = load_window_icon("org.example.absent", bytes(blue));
    ASSERT_TRUE(built_in.has_value());
    EXPECT_EQ(built_in->width, 32u);
    EXPECT_EQ(built_in->height, 32u);
    EXPECT_EQ(built_in->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(built_in->rgba.begin(), built_in->rgba.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 0xff, 0xff}));

    EXPECT_FALSE(load_window_icon("org.example.absent", bytes("not a png")).has_value());
    EXPECT_FALSE(load_window_icon("", {}).has_value());
}

}  // namespace
}  // namespace halvrin::fw::gtk
