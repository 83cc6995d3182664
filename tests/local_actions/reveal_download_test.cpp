// reveal_download: only a regular file lying directly in the Downloads
// folder lets the folder be shown; the file itself is never handed over.
#include "local_actions/commands.hpp"
#include "stand_ins.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace halvrin::local_actions {
namespace {

namespace fs = std::filesystem;
using testing::AuditLines;
using testing::Bench;
using Reply = testing::ScriptedConsent::Reply;

// Runs reveal_download against a temporary folder tree and compares the outcome, the consent text
// and the calls the desktop recorded. The fixture points the desktop's Downloads folder into the
// tree, and reveal() runs the task to its end under request id "v1". Beside one ordinary file the
// tree holds a folder, a nested file and a link for the refusal cases. A test that expects
// approval must push that reply first, because the scripted consent denies when its script is
// empty.
struct RevealBench : Bench {
    test::TempDir dir{"halvrin-reveal"};
    // Initialised from dir, so dir has to stay declared above it.
    fs::path downloads = dir.path() / "Downloads";
    RevealBench() {
        fs::create_directories(downloads / "sub");
        desktop->downloads = downloads.string();
        std::ofstream(downloads / "bericht.pdf") << "x";
        std::ofstream(downloads / "sub" / "tief.pdf") << "x";
        std::ofstream(dir.path() / "secret.txt") << "x";
        fs::create_directory(downloads / "ordner");
        // The link's target is an existing regular file, so a check that followed links would
        // accept this name.
        fs::create_symlink(dir.path() / "secret.txt", downloads / "link.txt");
    }
    LocalActionOutcome reveal(std::string name, std::optional<std::string> lang = std::nullopt) {
        return run(reveal_download({"v1", std::move(lang), std::move(name)}, state, deps()));
    }
};

TEST(RevealDownload, ShowsTheFolderNotTheFile) {
    RevealBench b;
    b.consent->push(Reply::approve);
    AuditLines log;
    auto out = b.reveal(" bericht.pdf ");
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"v1","tool":"local_show_download","status":"approved","detail":"bericht.pdf"})");
    EXPECT_EQ(b.desktop->folders, std::vector<std::string>{b.downloads.string()});
    EXPECT_TRUE(b.desktop->files.empty());
    ASSERT_EQ(b.consent->asked().size(), 1u);
    EXPECT_EQ(b.consent->asked()[0].message,
              "Der Orvenel m\u00f6chte den Download-Ordner anzeigen, in dem diese Datei liegt:\n\nbericht.pdf\n\n"
              "Die Datei selbst wird nicht ge\u00f6ffnet.\n\nNur fortfahren, wenn Sie das gerade im Orvenel "
              "angefordert haben.\nAnfrage: v1");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local-actions: local_show_download approved request=v1"});
}

TEST(RevealDownload, RefusalsBeforeAnyDialog) {
    RevealBench b;
    struct Case {
        std::string name;
        std::string detail;
    };
    // The first three names exist in the tree but expect the same answer as the missing fehlt.pdf.
    // The others fail on the name itself, which is echoed in the detail.
    const Case cases[] = {
        {"ordner", "file not found"},
        {"link.txt", "file not found"},
        {"tief.pdf", "file not found"},
        {"fehlt.pdf", "file not found"},
        {"..\\secret.txt", "ungueltiger Dateiname: ..\\secret.txt"},
        {"../secret.txt", "ungueltiger Dateiname: ../secret.txt"},
        {"sub/tief.pdf", "ungueltiger Dateiname: sub/tief.pdf"},
        {"C:x", "ungueltiger Dateiname: C:x"},
        {"con", "ungueltiger Dateiname: con"},
        {"..", "ungueltiger Dateiname: .."},
    };
    for (const auto& c : cases) {
        auto out = b.reveal(c.name);
        EXPECT_EQ(out.status, OutcomeStatus::failed) << c.name;
        EXPECT_EQ(out.detail, std::optional<std::string>(c.detail)) << c.name;
    }
    // The scripted consent records a request before answering it, so an empty list proves that no
    // dialog was asked for.
    EXPECT_TRUE(b.consent->asked().empty());
    EXPECT_TRUE(b.desktop->folders.empty());

    // The name is valid and the file exists, which leaves the unknown folder as the cause of the
    // failure.
    b.desktop->downloads.reset();
    EXPECT_EQ(b.reveal("bericht.pdf").detail, std::optional<std::string>("no downloads folder"));
    EXPECT_FALSE(b.state->busy.load());
}

TEST(RevealDownload, DeniedOrRefusedByTheDesktop) {
    RevealBench b;
    b.consent->push(Reply::deny);
    auto denied = b.reveal("bericht.pdf", "en");
    EXPECT_EQ(denied.status, OutcomeStatus::denied);
    EXPECT_EQ(denied.detail, std::nullopt);
    EXPECT_TRUE(b.desktop->folders.empty());
    EXPECT_NE(b.consent->asked()[0].message.find("The file itself is not opened."), std::string::npos);

    b.consent->push(Reply::approve);
    // The refusing desktop returns an error text containing a path; the outcome is expected to
    // carry just "open failed".
    b.desktop->refuse = true;
    EXPECT_EQ(serialize_outcome(b.reveal("bericht.pdf")),
              R"({"request_id":"v1","tool":"local_show_download","status":"failed","detail":"open failed"})");
}

}  // namespace
}  // namespace halvrin::local_actions
