// The desktop as the program meets it on Linux: addresses and files opened by
// the default handler that GIO finds in the XDG settings (here a recording
// program registered in a temporary XDG data and config folder), folders
// shown by a FileManager1 service on a private session bus, and the
// Downloads folder from the user-dirs file.
#include "local_actions/commands.hpp"
#include "local_actions/system_desktop.hpp"
#include "platform/file_manager.hpp"
#include "platform/gio_opener.hpp"
#include "stand_ins.hpp"
#include "support/file_manager_service.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace halvrin::local_actions {
namespace {

namespace fs = std::filesystem;
using Reply = testing::ScriptedConsent::Reply;

// One desktop session for the whole program: GIO reads the XDG folders and
// connects to the session bus once.
struct DesktopSession : ::testing::Environment {
    test::TempDir home{"halvrin-desktop"};
    std::unique_ptr<test::PrivateSessionBus> bus;
    fs::path record;
    fs::path downloads;

    void SetUp() override {
        bus = std::make_unique<test::PrivateSessionBus>();
        bus->make_session_bus();
        const fs::path data = home.path() / "data", config = home.path() / "config";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        record = home.path() / "opened.txt";
        downloads = home.path() / "Heruntergeladen";
        fs::create_directories(downloads);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("GIO_USE_VFS", "local", 1);

        // The handler writes each argument it gets on a line of its own.
        const fs::path recorder = home.path() / "recorder";
        std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string()
                                << "'; done\n";
        fs::permissions(recorder, fs::perms::owner_all);
        std::ofstream(data / "applications" / "halvrin-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/https;application/pdf;text/plain;inode/directory;\n";
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=halvrin-recorder.desktop\n"
               "application/pdf=halvrin-recorder.desktop\ntext/plain=halvrin-recorder.desktop\n"
               "inode/directory=halvrin-recorder.desktop\n";
        std::ofstream(config / "user-dirs.dirs") << "# written by the test\nXDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n";
    }
    void TearDown() override { bus.reset(); }
};

DesktopSession* session = nullptr;
const auto* registered = ::testing::AddGlobalTestEnvironment(session = new DesktopSession);

// The handler's recorded arguments once `n` of them arrived (it runs detached).
std::vector<std::string> opened(std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        lines.clear();
        std::ifstream in(session->record);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        if (lines.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
}

struct SystemDesktopTest : ::testing::Test {
    void SetUp() override { fs::remove(session->record); }
    static std::string uri(const fs::path& p) { return platform::file_uri_of(p.string()).value_or("?"); }
    // GIO hands a local file to a %u handler as its URI or as its path.
    static bool names(const std::vector<std::string>& got, const fs::path& p) {
        return got.size() == 1 && (got[0] == uri(p) || got[0] == p.string());
    }
};

TEST_F(SystemDesktopTest, AddressGoesToTheDefaultBrowserAsOneArgument) {
    SystemDesktop desktop;
    // Characters a shell would act on reach the handler as text.
    const std::string address = "https://dorv.example.org/$(touch%20pwned);x'y";
    ASSERT_TRUE(desktop.open_address(address).ok());
    EXPECT_EQ(opened(1), std::vector<std::string>{address});
    EXPECT_FALSE(fs::exists(session->home.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(SystemDesktopTest, FileGoesToTheProgramOfItsType) {
    const fs::path pdf = session->home.path() / "Bericht 1.pdf";
    std::ofstream(pdf) << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    SystemDesktop desktop;
    ASSERT_TRUE(desktop.open_file(pdf.string()).ok());
    EXPECT_TRUE(names(opened(1), pdf));
    // No handler for it: an error, nothing started.
    EXPECT_FALSE(platform::open_uri_with_default_handler("x-halvrin-none:abc").ok());
}

TEST_F(SystemDesktopTest, DownloadsFolderFromUserDirs) {
    SystemDesktop desktop;
    EXPECT_EQ(desktop.downloads_folder(), std::optional<std::string>(session->downloads.string()));
}

TEST_F(SystemDesktopTest, FolderShownByTheFileManager) {
    test::FileManagerService fm(session->bus->address());
    SystemDesktop desktop;
    ASSERT_TRUE(desktop.show_folder(session->downloads.string()).ok());
    ASSERT_TRUE(fm.wait_calls(1));
    const auto calls = fm.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "ShowItems");
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri(session->downloads)});
    EXPECT_EQ(calls[0].startup_id, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(opened(0).empty()) << "the folder was opened a second way";
}

TEST_F(SystemDesktopTest, FolderOpenedWhenTheFileManagerRefusesOrIsAbsent) {
    {
        test::FileManagerService fm(session->bus->address());
        fm.refuse_with("org.freedesktop.DBus.Error.Failed");
        ASSERT_TRUE(platform::reveal_in_file_manager(session->downloads.string()).ok());
        EXPECT_EQ(fm.calls().size(), 1u);
        EXPECT_TRUE(names(opened(1), session->downloads));
    }
    fs::remove(session->record);
    // No file manager on the bus at all.
    EXPECT_FALSE(platform::file_manager_show_items({uri(session->downloads)}).ok());
    ASSERT_TRUE(platform::reveal_in_file_manager(session->downloads.string()).ok());
    EXPECT_TRUE(names(opened(1), session->downloads));
}

TEST_F(SystemDesktopTest, ActionsThroughTheSystemDesktop) {
    test::FileManagerService fm(session->bus->address());
    std::ofstream(session->downloads / "bericht.pdf") << "%PDF-1.4\n";
    testing::Bench b;
    b.state->store_base_domain("example.org");
    ActionDeps deps{b.consent, b.dialogs, std::make_shared<SystemDesktop>()};

    b.consent->push(Reply::approve);
    auto shown = b.run(reveal_download({"r1", "de", " bericht.pdf "}, b.state, deps));
    EXPECT_EQ(serialize_outcome(shown),
              R"({"request_id":"r1","tool":"local_show_download","status":"approved","detail":"bericht.pdf"})");
    ASSERT_TRUE(fm.wait_calls(1));
    EXPECT_EQ(fm.calls()[0].uris, std::vector<std::string>{uri(session->downloads)});

    b.consent->push(Reply::approve);
    auto url = b.run(open_url({"r2", "de", "HTTPS://Dorv.Example.ORG/a?b=1"}, b.state, deps));
    EXPECT_EQ(url.detail, std::optional<std::string>("dorv.example.org"));

    b.consent->push(Reply::approve);
    b.dialogs->pick_answer = PickedFile{uri(session->downloads / "bericht.pdf"), true};
    auto file = b.run(open_file({"r3", "en"}, b.state, deps));
    EXPECT_EQ(file.detail, std::optional<std::string>("bericht.pdf"));

    // The save dialog starts in the Downloads folder of the user-dirs file.
    b.consent->push(Reply::approve);
    b.dialogs->save_answer = PickedFile{(session->downloads / "notiz").string(), false};
    auto saved = b.run(save_text_file({"r4", "de", "Notiz", "md", "# Notiz\n"}, b.state, deps));
    EXPECT_EQ(saved.detail, std::optional<std::string>("notiz.md"));
    ASSERT_EQ(b.dialogs->saves.size(), 1u);
    EXPECT_EQ(b.dialogs->saves[0].start_folder, std::optional<std::string>(session->downloads.string()));

    const auto got = opened(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "https://dorv.example.org/a?b=1");
    EXPECT_TRUE(names({got[1]}, session->downloads / "bericht.pdf")) << got[1];
}

}  // namespace
}  // namespace halvrin::local_actions
