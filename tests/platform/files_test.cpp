// The program's files on the desktop: the data folder under the XDG base
// folders, private modes, whole-file writes, and the default-handler opener.
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace halvrin::platform {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

struct Files : ::testing::Test {
    test::TempDir home{"halvrin-platform"};
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_F(Files, DataFolderUnderTheXdgBaseFolderIsPrivate) {
    EXPECT_EQ(data_home(), (home.path() / ".local/share").string());
    EXPECT_EQ(config_home(), (home.path() / ".config").string());
    // A base folder that is not an absolute path counts as unset.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(data_home(), (home.path() / ".local/share").string());

    setenv("XDG_DATA_HOME", (home.path() / "xdg" / "data").c_str(), 1);
    auto dir = app_data_dir("org.example.dorv");
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, (home.path() / "xdg/data/org.example.dorv").string());
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(mode_of(home.path() / "xdg/data"), 0700u);
    // Asked again, the folder is simply there.
    EXPECT_EQ(app_data_dir("org.example.dorv").value_or(""), *dir);
}

// The system's data folders, where installed programs' desktop entries lie:
// only absolute ones, in order; none at all means the standard two.
TEST(DataDirs, AbsoluteFoldersInOrderElseTheStandardOnes) {
    using Dirs = std::vector<std::string>;
    const std::pair<const char*, Dirs> cases[] = {
        {nullptr, {"/usr/local/share", "/usr/share"}},
        {"", {"/usr/local/share", "/usr/share"}},
        {"/opt/share", {"/opt/share"}},
        {"/a::/b/:relative:./c:/a", {"/a", "/b/", "/a"}},
        {"relative:also", {"/usr/local/share", "/usr/share"}},
    };
    for (const auto& [value, expected] : cases) {
        if (value) {
            setenv("XDG_DATA_DIRS", value, 1);
        } else {
            unsetenv("XDG_DATA_DIRS");
        }
        EXPECT_EQ(data_dirs(), expected) << (value ? value : "(unset)");
    }
    unsetenv("XDG_DATA_DIRS");
}

// Files handed to other programs of the user (the tray icon's image) go to
// the runtime folder when it is private, else to the data folder; never to
// a folder that someone else may enter or that is a link.
TEST_F(Files, PrivateRuntimeFolderIsNeverShared) {
    const auto runtime = home.path() / "run";
    const auto data = home.path() / ".local/share/org.example.dorv";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home.path() / "elsewhere");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"no runtime folder", [] { unsetenv("XDG_RUNTIME_DIR"); }, data},
        {"a relative runtime folder", [] { setenv("XDG_RUNTIME_DIR", "run", 1); }, data},
        {"private runtime folder", [&] { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); },
         runtime / "org.example.dorv"},
        {"runtime folder open to others",
         [&] { std::filesystem::permissions(runtime / "org.example.dorv", std::filesystem::perms::others_read |
                                                                             std::filesystem::perms::others_exec,
                                            std::filesystem::perm_options::add); },
         data},
        {"runtime folder is a link",
         [&] {
             std::filesystem::remove(runtime / "org.example.dorv");
             std::filesystem::create_directory_symlink(home.path() / "elsewhere", runtime / "org.example.dorv");
         },
         data},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto dir = private_runtime_dir("org.example.dorv");
        ASSERT_TRUE(dir.ok()) << c.what << ": " << dir.error();
        EXPECT_EQ(*dir, c.expected.string()) << c.what;
        EXPECT_EQ(mode_of(*dir), 0700u) << c.what;
    }
    // The data folder opened to others is refused as well.
    std::filesystem::permissions(data, std::filesystem::perms::group_exec, std::filesystem::perm_options::add);
    auto refused = private_runtime_dir("org.example.dorv");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("not a private folder"), std::string::npos) << refused.error();
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Files, WholeFileWritesArePrivateAndLeaveNothingBehind) {
    const auto path = (home.path() / "settings.json").string();
    ASSERT_TRUE(write_file_atomic(path, "{\"a\":1}").ok());
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(write_file_atomic(path, "{}").ok());
    EXPECT_EQ(read_file(path).value_or("?"), "{}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);

    // A folder where the file should be: the write fails and its temporary
    // file is gone.
    std::filesystem::create_directories(home.path() / "blocked" / "inside");
    EXPECT_FALSE(write_file_atomic((home.path() / "blocked").string(), "x").ok());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 2);
    EXPECT_FALSE(read_file((home.path() / "missing").string()).ok());
}

TEST(Opener, ArgumentVectorOfTheDefaultHandler) {
    const std::pair<std::string, bool> cases[] = {
        {"https://example.org/a%20b", true},
        {"mailto:a@example.org", true},
        {"/home/u/Downloads/report.pdf", true},
        {"", false},
        {"-e", false},
        {"--help", false},
        {std::string("https://example.org/\0x", 21), false},
    };
    for (const auto& [target, ok] : cases) {
        auto argv = opener_argv(target);
        ASSERT_EQ(argv.ok(), ok) << target;
        if (ok) {
            EXPECT_EQ(*argv, (std::vector<std::string>{"xdg-open", target}));
        }
    }
    EXPECT_FALSE(open_with_default_handler("-x").ok());
}

}  // namespace
}  // namespace halvrin::platform
