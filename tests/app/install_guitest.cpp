// The program as a person installs it: scripts/package makes the Debian
// package from the release build and lintian finds no error in it; unpacked
// into a temporary root (dpkg -x) it holds exactly the program, its page
// bridge, a menu entry and metadata that the desktop's own validators accept,
// and the icon at every size; the program started from that root loads the
// page bridge installed beside it and answers its page. The link scheme: the
// installed entry registers it, so no program writes a second entry then; a
// program run from the build folder without one registers it itself.
#include "app/config/config_record.hpp"
#include "platform/files.hpp"
#include "support/processes.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

namespace halvrin::app {
namespace {

namespace fs = std::filesystem;

const std::string kVersion = "1.6.15";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string identifier() { return config::build_config_record().identifier; }

// Width and height from a PNG's header; {0, 0} for anything else.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(") ");
        if (close == std::string::npos) continue;
        // After the name: state, then the parent's id.
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

struct Package : ::testing::Test {
    static inline std::unique_ptr<test::TempDir> work;
    static inline fs::path deb;
    static inline fs::path root;

    static void SetUpTestSuite() {
        work = std::make_unique<test::TempDir>("halvrin-package");
        const auto out = work->path() / "out";
        const auto made = test::run_command(test::shell_quote(std::string(HALVRIN_SOURCE_DIR) + "/scripts/package") +
                                            " --prebuilt " + test::shell_quote(HALVRIN_BINARY_DIR) + " --out " + test::shell_quote(out.string()));
        // lintian's report stays in the test's log, warnings and all.
        std::cout << made.output;
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_FALSE(made.output.starts_with("E: ") || made.output.find("\nE: ") != std::string::npos) << made.output;
        const auto arch = test::command_output("dpkg --print-architecture");
        deb = out / ("halvrin-dorv_" + kVersion + "_" + arch.substr(0, arch.find('\n')) + ".deb");
        ASSERT_TRUE(fs::is_regular_file(deb)) << made.output;
        root = work->path() / "root";
        const auto unpacked = test::run_command("dpkg -x " + test::shell_quote(deb.string()) + " " +
                                                test::shell_quote(root.string()));
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    }

    static void TearDownTestSuite() { work.reset(); }

    static std::string field(const std::string& name) {
        auto v = test::command_output("dpkg-deb -f " + test::shell_quote(deb.string()) + " " + name);
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    static fs::path entry() { return root / "usr/share/applications" / (identifier() + ".desktop"); }
};

TEST_F(Package, HoldsTheProgramAndWhatTheDesktopReads) {
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = identifier();
    std::set<std::string> expected = {
        "usr/bin/halvrin-dorv",
        "usr/lib/halvrin-dorv/web-extensions/page_bridge.so",
        "usr/share/applications/" + id + ".desktop",
        "usr/share/metainfo/" + id + ".metainfo.xml",
        "usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
        "usr/share/man/man1/halvrin-dorv.1.gz",
        "usr/share/doc/halvrin-dorv/copyright",
        "usr/share/doc/halvrin-dorv/changelog.gz",
    };
    const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256, 512};
    for (unsigned s : sizes) {
        const auto dir = std::to_string(s) + "x" + std::to_string(s);
        expected.insert("usr/share/icons/hicolor/" + dir + "/apps/" + id + ".png");
        EXPECT_EQ(png_size(slurp(root / "usr/share/icons/hicolor" / dir / "apps" / (id + ".png"))), std::make_pair(s, s))
            << dir;
    }
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_directory()) found.insert(fs::relative(e.path(), root).string());
    }
    EXPECT_EQ(found, expected);
    EXPECT_NE(slurp(root / "usr/share/icons/hicolor/scalable/apps" / (id + ".svg")).find("<svg"), std::string::npos);

    // Stripped, and the module is no program of its own.
    EXPECT_EQ(test::command_output("file -b " + test::shell_quote((root / "usr/bin/halvrin-dorv").string()))
                  .find("not stripped"),
              std::string::npos);
    EXPECT_EQ(fs::status(root / "usr/lib/halvrin-dorv/web-extensions/page_bridge.so").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // The desktop's own validators accept the menu entry and the metadata.
    const auto desktop = test::run_command("desktop-file-validate " + test::shell_quote(entry().string()));
    EXPECT_EQ(desktop.status, 0) << desktop.output;
    EXPECT_EQ(desktop.output.find("error"), std::string::npos) << desktop.output;
    const auto metainfo = test::run_command("appstreamcli validate --no-net " +
                                            test::shell_quote((root / "usr/share/metainfo" / (id + ".metainfo.xml")).string()));
    EXPECT_EQ(metainfo.status, 0) << metainfo.output;

    const auto text = slurp(entry());
    for (const std::string& line : std::vector<std::string>{"Exec=halvrin-dorv %u", "Icon=" + id, "MimeType=x-scheme-handler/halvrindorv;",
                                   "Categories=Network;Email;Chat;InstantMessaging;", "Name=Halvrin Dorv"}) {
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }

    // The libraries' packages come from the libraries themselves; the
    // credential store is recommended.
    const auto depends = field("Depends");
    for (const char* package : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libgmime-3.0-0"}) {
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    }
    EXPECT_EQ(field("Recommends"), "gnome-keyring | keepassxc, xdg-utils");
    EXPECT_EQ(field("Version"), kVersion);
    EXPECT_EQ(field("Package"), "halvrin-dorv");
}

TEST_F(Package, InstalledProgramLoadsItsOwnBridgeAndAnswersItsPage) {
    ASSERT_FALSE(HasFatalFailure());
    test::TempDir data("halvrin-installed");
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    unsetenv("HALVRIN_WEB_EXTENSION_DIR");
    const auto program = (root / "usr/bin/halvrin-dorv").string();
    auto driver = test::start_program(program);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(test::open_page(**driver, "halvrin://localhost/index.html").ok());

    auto info = test::invoke(**driver, "get_system_info", nlohmann::json::object());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["ok"], true) << info->dump();
    EXPECT_EQ((*info)["value"]["app_version"], kVersion) << info->dump();

    // Its web processes map the module from the root, not the build's.
    const auto installed_module = (root / "usr/lib/halvrin-dorv/web-extensions/page_bridge.so").string();
    const auto built_module = std::string(HALVRIN_BINARY_DIR) + "/web-extensions/page_bridge.so";
    const auto programs = test::processes_with(program);
    ASSERT_FALSE(programs.empty());
    int bridged = 0;
    for (pid_t p : programs) {
        for (pid_t child : children_of(p)) {
            const auto maps = slurp("/proc/" + std::to_string(child) + "/maps");
            EXPECT_EQ(maps.find(built_module), std::string::npos);
            if (maps.find(installed_module) != std::string::npos) ++bridged;
        }
    }
    EXPECT_GE(bridged, 1);

    // The installed entry beside the program registers the scheme: no
    // handler entry of its own is written.
    EXPECT_FALSE(fs::exists(data.path() / "applications" / (identifier() + "-handler.desktop")));
    EXPECT_TRUE((*driver)->delete_session().ok());
}

// A program run from the build folder registers the scheme with its own
// handler entry, unless an installed entry does (here one in the user's data
// folder, as an installation below ~/.local puts it): then it writes none and
// takes back the one an earlier start wrote.
TEST_F(Package, ProgramInTheBuildFolderRegistersTheSchemeOnlyWithoutAnInstalledEntry) {
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = identifier();
    const auto program = std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv";
    auto start_and_stop = [&](const fs::path& data_home) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        auto driver = test::start_program(program);
        ASSERT_TRUE(driver.ok()) << driver.error();
        ASSERT_TRUE(test::open_page(**driver, "halvrin://localhost/index.html").ok());
        EXPECT_TRUE((*driver)->delete_session().ok());
    };

    // Where a system-wide installation exists, that one registers the scheme.
    bool installed_on_system = false;
    for (const auto& dir : platform::data_dirs()) {
        const auto text = slurp(fs::path(dir) / "applications" / (id + ".desktop"));
        installed_on_system = installed_on_system || text.find("x-scheme-handler/halvrindorv;") != std::string::npos;
    }
    test::TempDir fresh("halvrin-scheme");
    start_and_stop(fresh.path());
    const auto handler = fresh.path() / "applications" / (id + "-handler.desktop");
    if (installed_on_system) {
        EXPECT_FALSE(fs::exists(handler));
    } else {
        const auto text = slurp(handler);
        EXPECT_NE(text.find("\nExec=\"" + program + "\" %u\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nMimeType=x-scheme-handler/halvrindorv;\n"), std::string::npos) << text;
    }

    test::TempDir user_install("halvrin-scheme");
    fs::create_directories(user_install.path() / "applications");
    fs::copy_file(entry(), user_install.path() / "applications" / (id + ".desktop"));
    std::ofstream(user_install.path() / "applications" / (id + "-handler.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Halvrin Dorv\nExec=/old/halvrin-dorv %u\n"
           "MimeType=x-scheme-handler/halvrindorv;\n";
    start_and_stop(user_install.path());
    EXPECT_FALSE(fs::exists(user_install.path() / "applications" / (id + "-handler.desktop")));
    EXPECT_TRUE(fs::exists(user_install.path() / "applications" / (id + ".desktop")));
}

}  // namespace
}  // namespace halvrin::app
