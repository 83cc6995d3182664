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

// Where neither the file nor a line of it names a folder, its default name
// under the home folder counts, when that folder is there.
TEST(XdgUserDirs, DefaultFolderWhenNothingNamesOne) {
    test::TempDir home("halvrin-user-dirs-default");
    const auto cfg = home.path() / "cfg";
    const auto downloads = home.path() / "Downloads";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    enum class Dl { none, folder, file };
    struct Case {
        const char* name;
        std::optional<std::string> file;  // user-dirs.dirs, none: no file
        Dl downloads;
        std::optional<std::string> want;  // under the home folder
    };
    const Case cases[] = {
        {"no file, no folder", std::nullopt, Dl::none, std::nullopt},
        {"no file, the folder there", std::nullopt, Dl::folder, "Downloads"},
        {"no file, a file of that name", std::nullopt, Dl::file, std::nullopt},
        {"no line for the folder", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", Dl::folder, "Downloads"},
        {"a line naming another folder", "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n", Dl::folder, "DL"},
        {"a line switching it off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", Dl::folder, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cfg);
        std::filesystem::remove_all(downloads);
        if (c.file) {
            std::filesystem::create_directories(cfg);
            std::ofstream(cfg / "user-dirs.dirs") << *c.file;
        }
        if (c.downloads == Dl::folder) std::filesystem::create_directories(downloads);
        if (c.downloads == Dl::file) std::ofstream(downloads) << "x";
        const std::optional<std::string> want =
            c.want ? std::optional<std::string>((home.path() / *c.want).string()) : std::nullopt;
        EXPECT_EQ(user_download_dir(), want);
    }
    // The other folders by their default names; a key outside the convention has none.
    std::filesystem::remove_all(cfg);
    std::filesystem::create_directories(home.path() / "Documents");
    EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR"), std::optional<std::string>((home.path() / "Documents").string()));
    EXPECT_EQ(user_dir("XDG_MUSIC_DIR"), std::nullopt);
    EXPECT_EQ(user_dir("XDG_OTHER_DIR"), std::nullopt);
}

}  // namespace
}  // namespace halvrin::platform
