// The user-dirs file: which lines name the Downloads folder and how.
#include "platform/xdg_user_dirs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvrin::platform {
namespace {

TEST(XdgUserDirs, Lines) {
    struct Case {
        const char* text;
        std::optional<std::string> dir;
    };
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"# comment\n  XDG_DOWNLOAD_DIR = \"$HOME/Heruntergeladen/\"", "/home/u/Heruntergeladen"},
        {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "/home/u/with \"quote\""},
        {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
        // The home folder itself disables the entry.
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
        // Relative values and other forms are not part of the format.
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/unclosed\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRX=\"/x\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(user_dir_from(c.text, "XDG_DOWNLOAD_DIR", "/home/u"), c.dir) << c.text;
}

TEST(XdgUserDirs, ReadAnewOnEachCall) {
    test::TempDir home("halvrin-user-dirs");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
    EXPECT_EQ(user_download_dir(), std::nullopt);
    std::filesystem::create_directories(home.path() / "cfg");
    std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n";
    EXPECT_EQ(user_download_dir(), std::optional<std::string>((home.path() / "DL").string()));
    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    ::setenv("XDG_CONFIG_HOME", "cfg", 1);
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n";
    EXPECT_EQ(user_download_dir(), std::optional<std::string>("/elsewhere"));
}

}  // namespace
}  // namespace halvrin::platform
