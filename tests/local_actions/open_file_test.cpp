// open_file: the picked file's type judged by both its name and its final
// target, through scripted consent and file dialog.
#include "local_actions/commands.hpp"
#include "local_actions/files.hpp"
#include "stand_ins.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace halvrin::local_actions {
namespace {

namespace fs = std::filesystem;
using testing::AuditLines;
using testing::Bench;
using Reply = testing::ScriptedConsent::Reply;

// Looks at the path text only; none of these files exists. The last extension decides, without
// regard to case.
TEST(OpenFile, AllowedTypes) {
    // "/a/.hidden.pdf" counts as a pdf, because its leading dot belongs to the name and a later
    // dot starts the extension.
    for (const char* ok : {"/a/Bericht.PDF", "/a/x.txt", "/a/x.md", "/a/x.csv", "/a/x.docx", "/a/x.xlsx", "/a/x.pptx",
                           "/a/x.odt", "/a/x.ods", "/a/x.odp", "/a/x.png", "/a/x.jpg", "/a/x.JPEG", "/a/x.gif",
                           "/a/.hidden.pdf"}) {
        EXPECT_TRUE(is_allowed_open_type(ok)) << ok;
    }
    // Near misses: in "archive.pdf.exe" only "exe" counts, ".pdf" is a name without an extension,
    // "x." has an empty one, in "/a.pdf/x" the dot belongs to the directory, and the stray byte
    // after "pdf" makes it another extension.
    for (const char* bad : {"/a/noext", "/a/archive.pdf.exe", "/a/x.bat", "/a/x.exe", "/a/x.desktop", "/a/x.sh",
                            "/a/.pdf", "/a/x.", "/a.pdf/x", "/a/x.pdf\xff", "/a/x.html"}) {
        EXPECT_FALSE(is_allowed_open_type(bad)) << bad;
    }
}

// Adds real files to the bench, since open_file follows links and looks at what kind of file the
// target is.
struct OpenBench : Bench {
    test::TempDir dir{"halvrin-open-file"};
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before the path is returned.
    fs::path file(const char* name, std::string_view text = "x") {
        const fs::path p = dir.path() / name;
        std::ofstream(p) << text;
        return p;
    }
    // Scripts one approval and one picked path, then runs the action. Cases where the person says
    // no or picks nothing must set up their own replies and not go through here.
    LocalActionOutcome pick(const fs::path& p, std::optional<std::string> lang = std::nullopt) {
        consent->push(Reply::approve);
        dialogs->pick_answer = PickedFile{p.string(), false};
        return run(open_file({"o1", std::move(lang)}, state, deps()));
    }
};

TEST(OpenFile, OpensAnAllowedDocument) {
    OpenBench b;
    const auto pdf = b.file("Bericht.PDF");
    AuditLines log;
    // "en" also reaches the file dialog, whose filter is then named "Documents".
    auto out = b.pick(pdf, "en");
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"o1","tool":"local_open_file","status":"approved","detail":"Bericht.PDF"})");
    // The desktop receives the resolved path, so the expected value is made canonical as well; the
    // temporary directory may itself lie behind a link. The outcome's detail carries only the file
    // name.
    EXPECT_EQ(b.desktop->files, std::vector<std::string>{fs::canonical(pdf).string()});
    ASSERT_EQ(b.consent->asked().size(), 1u);
    EXPECT_NE(b.consent->asked()[0].message.find(
                  "Allowed file types: pdf, txt, md, csv, docx, xlsx, pptx, odt, ods, odp, png, jpg, jpeg, gif\n\n"),
              std::string::npos);
    ASSERT_EQ(b.dialogs->picks.size(), 1u);
    EXPECT_EQ(b.dialogs->picks[0].filter.name, "Documents");
    EXPECT_EQ(b.dialogs->picks[0].filter.extensions,
              (std::vector<std::string>{"pdf", "txt", "md", "csv", "docx", "xlsx", "pptx", "odt", "ods", "odp", "png",
                                        "jpg", "jpeg", "gif"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local-actions: local_open_file approved request=o1"});
}

// Each file here is refused after the approval and the pick, so the name offered by the dialog is
// not enough: the target must be a regular file of an allowed type too.
TEST(OpenFile, RefusedTypesAndTargets) {
    OpenBench b;
    const auto tool = b.file("tool.exe");
    const auto report = b.file("report.pdf");
    // Two links with allowed names: notes.pdf leads to tool.exe and must be refused, alias.pdf
    // leads to report.pdf and must open.
    fs::create_symlink(tool, b.dir.path() / "notes.pdf");
    fs::create_symlink(report, b.dir.path() / "alias.pdf");
    fs::create_directory(b.dir.path() / "folder.pdf");
    // Opening a FIFO for reading blocks until a writer appears, so the kind of file has to be
    // found out without opening it, or this case would hang.
    ASSERT_EQ(::mkfifo((b.dir.path() / "pipe.pdf").c_str(), 0600), 0);

    struct Case {
        fs::path picked;
        std::string detail;
    };
    // gone.pdf is never created. Its name is allowed, so it fails on resolving the target and gets
    // its own message.
    const Case cases[] = {
        {b.file("noext"), "file type not allowed"},
        {b.file("archive.pdf.exe"), "file type not allowed"},
        {b.file("run.bat"), "file type not allowed"},
        {tool, "file type not allowed"},
        {b.dir.path() / "notes.pdf", "file type not allowed"},  // a link named like a document
        {b.dir.path() / "folder.pdf", "file type not allowed"},
        {b.dir.path() / "pipe.pdf", "file type not allowed"},
        {b.dir.path() / "gone.pdf", "file not found"},
    };
    for (const auto& c : cases) {
        auto out = b.pick(c.picked);
        EXPECT_EQ(out.status, OutcomeStatus::failed) << c.picked;
        EXPECT_EQ(out.detail, std::optional<std::string>(c.detail)) << c.picked;
    }
    // Checked before the alias is picked, as that run adds the one expected entry.
    EXPECT_TRUE(b.desktop->files.empty());

    // A link to an allowed document opens the target; the detail is the picked name.
    auto out = b.pick(b.dir.path() / "alias.pdf");
    EXPECT_EQ(out.detail, std::optional<std::string>("alias.pdf"));
    EXPECT_EQ(b.desktop->files, std::vector<std::string>{fs::canonical(report).string()});
    EXPECT_FALSE(b.state->busy.load());
}

// Ends the action at each later step in turn: at consent, in the file dialog, on the kind of
// location, and at the desktop.
TEST(OpenFile, CancelAndFailures) {
    OpenBench b;
    b.consent->push(Reply::deny);
    auto denied = b.run(open_file({"c1", std::nullopt}, b.state, b.deps()));
    EXPECT_EQ(serialize_outcome(denied),
              R"({"request_id":"c1","tool":"local_open_file","status":"denied","detail":null})");
    // The file dialog comes after consent, so a denial must not show it.
    EXPECT_TRUE(b.dialogs->picks.empty());

    b.consent->push(Reply::approve);
    // No answer stands for a dialog closed without a choice. It counts as denied, although the
    // consent before it was given.
    b.dialogs->pick_answer.reset();
    EXPECT_EQ(b.run(open_file({"c2", std::nullopt}, b.state, b.deps())).status, OutcomeStatus::denied);
    ASSERT_EQ(b.dialogs->picks.size(), 1u);
    // Index 0 is the pick of c2, because c1 never got as far as the dialog. Without a lang the
    // filter has its German name.
    EXPECT_EQ(b.dialogs->picks[0].filter.name, "Dokumente");

    b.consent->push(Reply::approve);
    // The second member is set for a location that is not a local path. It is refused even though
    // the name ends in an allowed extension.
    b.dialogs->pick_answer = PickedFile{"sftp://host/a.pdf", true};
    EXPECT_EQ(b.run(open_file({"c3", std::nullopt}, b.state, b.deps())).detail,
              std::optional<std::string>("path not supported"));

    // The file itself is fine here, so the failure comes from the desktop alone, and the slot must
    // still be freed.
    b.desktop->refuse = true;
    auto refused = b.pick(b.file("ok.txt"));
    EXPECT_EQ(refused.detail, std::optional<std::string>("open failed"));
    EXPECT_TRUE(b.desktop->files.empty());
    EXPECT_FALSE(b.state->busy.load());
}

}  // namespace
}  // namespace halvrin::local_actions
