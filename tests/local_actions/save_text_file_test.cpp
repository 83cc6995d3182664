// save_text_file: format, name and content checks with their texts, the
// description line, the dialog answer, the extension rule, and a write that
// never goes through a link or onto anything but a regular file.
#include "local_actions/commands.hpp"
#include "local_actions/files.hpp"
#include "stand_ins.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvrin::local_actions {
namespace {

namespace fs = std::filesystem;
using testing::AuditLines;
using testing::Bench;
using Reply = testing::ScriptedConsent::Reply;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened also reads as an empty string, so an empty result does not
    // prove that the file exists.
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(SaveTextFile, Formats) {
    // The fallback given to value_or differs from the expected format in each of these checks, so
    // a failed parse cannot pass by accident.
    EXPECT_EQ(parse_text_format(" Markdown ").value_or(TextFormat::text), TextFormat::markdown);
    EXPECT_EQ(parse_text_format("MD").value_or(TextFormat::text), TextFormat::markdown);
    EXPECT_EQ(parse_text_format("TXT").value_or(TextFormat::csv), TextFormat::text);
    EXPECT_EQ(parse_text_format("text").value_or(TextFormat::csv), TextFormat::text);
    EXPECT_EQ(parse_text_format("csv").value_or(TextFormat::text), TextFormat::csv);
    EXPECT_EQ(parse_text_format("json").error(), "Format nicht erlaubt: json");
    EXPECT_EQ(parse_text_format("").error(), "Format nicht erlaubt: ");
    EXPECT_EQ(parse_text_format(" HTML ").error(), "Format nicht erlaubt: html");
    // The 25 letters are lowercased and cut to the first 20, a to t, followed by an ellipsis.
    EXPECT_EQ(parse_text_format("ABCDEFGHIJKLMNOPQRSTUVWXY").error(), "Format nicht erlaubt: abcdefghijklmnopqrst\u2026");
}

TEST(SaveTextFile, FileNames) {
    // Besides separators and reserved device names, the list covers a leading or trailing dot, a
    // double dot, control characters, a no-break space and a text direction override.
    for (const char* bad : {"", "   ", ".profile", "Bericht.", "a..b", "a/b", "a\\b", "C:x", "Bericht?", "CON",
                            "nul.txt", "lpt9.md", "com1 .md", "a*b", "a\"b", "a<b", "a>b", "a|b", "a\tb",
                            "a\u00a0b", "a\u202eb", "a\x01", "..", "."}) {
        auto r = check_file_name(bad);
        // Stops the test on an accepted name, because the next line reads the error.
        ASSERT_FALSE(r.ok()) << bad;
        // The name is echoed as it was passed in, untrimmed: three spaces come back as three
        // spaces.
        EXPECT_EQ(r.error(), std::string("ungueltiger Dateiname: ") + bad);
    }
    EXPECT_FALSE(check_file_name(std::string(121, 'a')).ok());
    // At 101 characters the name is within the length limit, so the slash is what fails; the
    // echoed name is cut to 60 characters.
    EXPECT_EQ(check_file_name(std::string(100, 'a') + "/").error(),
              "ungueltiger Dateiname: " + std::string(60, 'a') + "\u2026");
    // A byte that is not valid UTF-8 makes the name invalid, yet it is echoed unchanged.
    EXPECT_EQ(check_file_name("x\xff").error(), "ungueltiger Dateiname: x\xff");

    // Near misses of the device names must pass, as must letters, digits and number signs outside
    // ASCII.
    for (const char* good : {"Con (1).txt", "com0", "com10", "\u00c4rger-\u00dcbersicht_2024 (final)+zwei,alt",
                             "\u0661\u0662", "\u2167.txt", "\u00bd", "a.b.c"}) {
        EXPECT_EQ(check_file_name(good).value_or("refused"), good) << good;
    }
    EXPECT_EQ(check_file_name("  Bericht 2024  ").value_or("refused"), "Bericht 2024");
    // 120 characters is the longest accepted name; the 121 above are refused.
    EXPECT_EQ(check_file_name(std::string(120, 'a')).value_or("refused"), std::string(120, 'a'));
}

TEST(SaveTextFile, NameWithExtension) {
    EXPECT_EQ(file_name_with_extension("  Bericht 2024  ", TextFormat::text).value_or("refused"), "Bericht 2024.txt");
    // The extension is compared without regard to case, and the caller's spelling is kept.
    EXPECT_EQ(file_name_with_extension("Bericht.TXT", TextFormat::text).value_or("refused"), "Bericht.TXT");
    // A different extension is not replaced; the right one is added after it.
    EXPECT_EQ(file_name_with_extension("Bericht.md", TextFormat::text).value_or("refused"), "Bericht.md.txt");
    // The limit applies to the finished name: 116 + 4 for ".txt" gives 120 and passes, while 117 +
    // 4 gives 121 and fails although the bare name would be accepted.
    EXPECT_EQ(file_name_with_extension(std::string(116, 'a'), TextFormat::text).value_or("refused"),
              std::string(116, 'a') + ".txt");
    EXPECT_EQ(file_name_with_extension(std::string(117, 'a'), TextFormat::text).error(), "Dateiname zu lang");
    // Characters, not bytes.
    std::string umlauts;
    // Each of these letters takes two bytes, so the name with ".txt" is 236 bytes long but 120
    // characters.
    for (int i = 0; i < 116; ++i) umlauts += "\u00e4";
    EXPECT_TRUE(file_name_with_extension(umlauts, TextFormat::text).ok());
    // Already 120 characters with its extension, so the name passes only if nothing more is added.
    const std::string csv = std::string(116, 'a') + ".csv";
    EXPECT_EQ(file_name_with_extension(csv, TextFormat::csv).value_or("refused"), csv);
    EXPECT_EQ(file_name_with_extension("CON", TextFormat::text).error(), "ungueltiger Dateiname: CON");
}

TEST(SaveTextFile, ContentAndDescription) {
    // Exactly 1 MiB (1024 * 1024 bytes) is still accepted; one byte more is not.
    EXPECT_TRUE(check_content(std::string(1048576, 'x')).ok());
    EXPECT_EQ(check_content(std::string(1048577, 'x')).error(), "Inhalt groesser als 1 MiB");
    // The explicit length is needed because building the string from the literal alone would stop
    // at the NUL.
    EXPECT_EQ(check_content(std::string("a\0b", 3)).error(), "Inhalt enthaelt NUL-Zeichen");
    // Breaks both rules; the expected text shows that the size is checked before the NUL search.
    EXPECT_EQ(check_content(std::string(1048577, '\0')).error(), "Inhalt groesser als 1 MiB");
    EXPECT_TRUE(check_content("").ok());

    struct Case {
        std::uint64_t size;
        const char* text;
    };
    // Sizes from 1024 bytes up stay in KiB, with one rounded decimal. 1126 / 1024 = 1.0996 gives
    // 1.1, so the value is not cut off, and the exact tie 1280 / 1024 = 1.25 gives 1.2. Between
    // 10188 (9.949) and 10189 (9.9502) the result moves from 9.9 to 10.0.
    const Case cases[] = {{0, "0 Byte"},           {1023, "1023 Byte"},        {1024, "1.0 KiB"},
                          {1280, "1.2 KiB"},       {1331, "1.3 KiB"},          {1382, "1.3 KiB"},
                          {1126, "1.1 KiB"},       {2048, "2.0 KiB"},          {1048576, "1024.0 KiB"},
                          {10188, "9.9 KiB"},      {10189, "10.0 KiB"},        {UINT64_MAX, "18014398509481984.0 KiB"}};
    for (const auto& c : cases) {
        // The last argument selects English when true and German when false.
        EXPECT_EQ(describe_save_file("n.txt", TextFormat::text, c.size, true), std::string("n.txt (text file, ") + c.text + ")")
            << c.size;
    }
    EXPECT_EQ(describe_save_file("Notizen.md", TextFormat::markdown, 2048, false), "Notizen.md (Markdown-Datei, 2.0 KiB)");
    EXPECT_EQ(describe_save_file("t.csv", TextFormat::csv, 5, false), "t.csv (CSV-Tabelle, 5 Byte)");
    EXPECT_EQ(describe_save_file("t.csv", TextFormat::csv, 5, true), "t.csv (CSV table, 5 Byte)");
}

TEST(SaveTextFile, PathsAndExtensions) {
    EXPECT_EQ(ensure_extension("/d/Bericht", TextFormat::text), "/d/Bericht.txt");
    EXPECT_EQ(ensure_extension("/d/Bericht.TXT", TextFormat::text), "/d/Bericht.TXT");
    EXPECT_EQ(ensure_extension("/d/Bericht.md", TextFormat::text), "/d/Bericht.md.txt");
    // Only the last path component counts; a folder name ending in .txt does not satisfy the rule.
    EXPECT_EQ(ensure_extension("/d.txt/Bericht", TextFormat::text), "/d.txt/Bericht.txt");
    // A name consisting of a dot and "txt" counts as having no extension, so one is added.
    EXPECT_EQ(ensure_extension("/d/.txt", TextFormat::text), "/d/.txt.txt");
    // The invalid byte stays in the path unchanged; only file_name_lossy below substitutes it.
    EXPECT_EQ(ensure_extension("/d/a.\xff", TextFormat::text), "/d/a.\xff.txt");

    EXPECT_EQ(file_name_lossy("/d/Bericht.txt"), std::optional<std::string>("Bericht.txt"));
    EXPECT_EQ(file_name_lossy("/d/x\xff.txt"), std::optional<std::string>("x\uFFFD.txt"));
    // Neither the root nor a path ending in ".." has a file name to report.
    EXPECT_EQ(file_name_lossy("/"), std::nullopt);
    EXPECT_EQ(file_name_lossy("/d/.."), std::nullopt);

    struct Case {
        PickedFile picked;
        std::string result;
    };
    // The flag says whether the text is a URI. Plain paths pass through unchanged, while URIs are
    // percent-decoded: %C3%A4 becomes the two bytes of one letter and %20 a space. An empty host
    // or localhost is accepted; another host, another scheme, an encoded NUL or empty text is
    // refused.
    const Case cases[] = {
        {{"/home/u/Bericht", false}, "/home/u/Bericht"},
        {{"file:///home/u/B%C3%A4r%20x.txt", true}, "/home/u/B\u00e4r x.txt"},
        {{"file://localhost/home/u/a", true}, "/home/u/a"},
        {{"file://server/share/a", true}, "path not supported"},
        {{"https://example.org/a", true}, "path not supported"},
        {{"file:///a%00b", true}, "path not supported"},
        {{"not a uri", true}, "path not supported"},
        {{"", false}, "path not supported"},
    };
    for (const auto& c : cases) {
        auto r = local_path_of(c.picked);
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.picked.text;
    }
}

TEST(SaveTextFile, WriteRefusesLinksFoldersAndPipes) {
    test::TempDir dir("halvrin-save");
    const fs::path victim = dir.path() / "victim";
    put(victim, "keep");
    fs::create_symlink(victim, dir.path() / "link.txt");
    fs::create_directory(dir.path() / "folder.txt");
    // Must succeed, or the pipe check below would run on a path that does not exist.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);

    EXPECT_FALSE(write_regular_file((dir.path() / "link.txt").string(), "x", WriteMode::replace).ok());
    EXPECT_FALSE(write_regular_file((dir.path() / "folder.txt").string(), "x", WriteMode::replace).ok());
    // A pipe without a reader must neither block nor be written.
    EXPECT_FALSE(write_regular_file((dir.path() / "pipe.txt").string(), "x", WriteMode::replace).ok());
    // A refused write must also leave the link's target untouched, which the returned error alone
    // would not show.
    EXPECT_EQ(slurp(victim), "keep");

    // A regular file is truncated and rewritten; create_new never replaces.
    const fs::path plain = dir.path() / "plain.txt";
    // Longer than the new text on purpose: without truncation the file would read "newuch longer
    // old text".
    put(plain, "a much longer old text");
    ASSERT_TRUE(write_regular_file(plain.string(), "new", WriteMode::replace).ok());
    EXPECT_EQ(slurp(plain), "new");
    EXPECT_FALSE(write_regular_file(plain.string(), "other", WriteMode::create_new).ok());
    EXPECT_EQ(slurp(plain), "new");
    ASSERT_TRUE(write_regular_file((dir.path() / "fresh.txt").string(), "", WriteMode::create_new).ok());
    // Empty content still has to create a file, and slurp could not tell an empty file from a
    // missing one.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "fresh.txt"));
}

// A link swapped in under the target while it is written must never lead the
// write to the link's target: the check is made on the opened file itself.
TEST(SaveTextFile, WriteRaceWithALinkSwappedIn) {
    test::TempDir dir("halvrin-race");
    const fs::path victim = dir.path() / "victim";
    put(victim, "keep");
    const fs::path target = dir.path() / "target.txt";
    const fs::path as_link = dir.path() / "as-link";
    const fs::path as_file = dir.path() / "as-file";
    std::atomic<bool> stop{false};
    // Prepares a link and an empty regular file under side names and renames each over the target.
    // Since rename replaces its target in one step, the writer meets either a link or a file once
    // the first swap is done.
    std::thread swapper([&] {
        while (!stop.load()) {
            ::symlink(victim.c_str(), as_link.c_str());
            ::rename(as_link.c_str(), target.c_str());
            put(as_file, "");
            ::rename(as_file.c_str(), target.c_str());
        }
    });
    // Some writes must land between the swaps; on a loaded machine that can
    // take longer than the first few thousand tries.
    int written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Makes at least 3000 tries, then goes on only while nothing has been written and the deadline
    // is ahead. A first success on try 5000 ends the loop there.
    for (int i = 0; i < 3000 || (written == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        // Refused writes are expected whenever the link is in place, so they are not counted as
        // failures.
        if (write_regular_file(target.string(), "payload", WriteMode::replace)) ++written;
    }
    // Has to come before join, which would otherwise wait forever for the swapping loop.
    stop = true;
    swapper.join();
    EXPECT_EQ(slurp(victim), "keep");
    // If no write succeeded, the untouched victim would prove nothing about the race.
    EXPECT_GT(written, 0);
}

// Downloads is a subfolder of the temporary folder, while most answers point at the temporary
// folder itself. Saved files thus show that the picked path decides the location, and Downloads
// just sets where the dialog starts.
struct SaveBench : Bench {
    test::TempDir dir{"halvrin-save-action"};
    SaveBench() {
        desktop->downloads = (dir.path() / "Downloads").string();
        fs::create_directory(dir.path() / "Downloads");
    }
    LocalActionOutcome save(SaveTextFileArgs args) { return run(save_text_file(std::move(args), state, deps())); }
    // Answers the save dialog with a plain path; tests that need a URI set save_answer directly.
    void answer(const fs::path& p) { dialogs->save_answer = PickedFile{p.string(), false}; }
};

TEST(SaveTextFile, ApprovedWritesTheChosenFile) {
    SaveBench b;
    b.consent->push(Reply::approve);
    // Differs from the proposed "Bericht 2024.txt", so the outcome must take its name from the
    // picked path, with the extension added.
    b.answer(b.dir.path() / "Bericht");
    AuditLines log;
    // Mixed line endings and a two-byte letter must reach the file unchanged. The lines hold 9 and
    // 11 bytes, which gives the 20 bytes named in the consent text.
    const std::string content = "Zeile 1\r\nZeile 2 \u00e4\n";
    auto out = b.save({"s1", std::nullopt, "  Bericht 2024  ", "TXT", content});
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"s1","tool":"local_save_file","status":"approved","detail":"Bericht.txt"})");
    EXPECT_EQ(slurp(b.dir.path() / "Bericht.txt"), content);
    EXPECT_FALSE(fs::exists(b.dir.path() / "Bericht"));

    ASSERT_EQ(b.consent->asked().size(), 1u);
    EXPECT_EQ(b.consent->asked()[0].message,
              "Der Orvenel m\u00f6chte eine Datei auf diesem Rechner speichern:\n\n"
              "Bericht 2024.txt (Textdatei, 20 Byte)\n\nIm n\u00e4chsten Schritt w\u00e4hlen Sie den Speicherort "
              "selbst.\n\nNur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: s1");
    ASSERT_EQ(b.dialogs->saves.size(), 1u);
    const auto& req = b.dialogs->saves[0];
    EXPECT_EQ(req.filter.name, "Textdatei");
    EXPECT_EQ(req.filter.extensions, std::vector<std::string>{"txt"});
    EXPECT_EQ(req.proposed_name, "Bericht 2024.txt");
    EXPECT_EQ(req.start_folder, b.desktop->downloads);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local-actions: local_save_file approved request=s1"});
    EXPECT_FALSE(b.state->busy.load());
}

TEST(SaveTextFile, ChosenFileIsReplacedButNeverOneUnderAnAddedExtension) {
    SaveBench b;
    put(b.dir.path() / "Bericht.txt", "old");
    b.consent->push(Reply::approve);
    // The picked path already ends in .txt, so it names the existing file itself and may be
    // replaced.
    b.answer(b.dir.path() / "Bericht.txt");
    EXPECT_EQ(b.save({"s2", "en", "Bericht", "txt", "new"}).status, OutcomeStatus::approved);
    EXPECT_EQ(slurp(b.dir.path() / "Bericht.txt"), "new");

    b.consent->push(Reply::approve);
    // Adding .txt leads to an existing file that was not the path picked in the dialog, so the
    // write is refused and the old text stays.
    b.answer(b.dir.path() / "Bericht");
    auto out = b.save({"s3", "en", "Bericht", "txt", "newer"});
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"s3","tool":"local_save_file","status":"failed","detail":"target exists"})");
    EXPECT_EQ(slurp(b.dir.path() / "Bericht.txt"), "new");
    EXPECT_FALSE(fs::exists(b.dir.path() / "Bericht"));

    // A dangling link under the added extension is not followed either.
    fs::create_symlink(b.dir.path() / "elsewhere", b.dir.path() / "Notiz.md");
    b.consent->push(Reply::approve);
    b.answer(b.dir.path() / "Notiz");
    EXPECT_EQ(b.save({"s4", "en", "Notiz", "md", "x"}).detail, std::optional<std::string>("write failed"));
    // Opening the link for creation would have made this file, so its absence shows that the link
    // was not followed.
    EXPECT_FALSE(fs::exists(b.dir.path() / "elsewhere"));
}

TEST(SaveTextFile, LinksAndFoldersAreNotWritten) {
    SaveBench b;
    put(b.dir.path() / "secret", "keep");
    fs::create_symlink(b.dir.path() / "secret", b.dir.path() / "link.txt");
    fs::create_directory(b.dir.path() / "folder.txt");
    // Both names already carry the extension, so the refusal comes from the write and not from the
    // rule about added extensions.
    for (const char* chosen : {"link.txt", "folder.txt"}) {
        b.consent->push(Reply::approve);
        b.answer(b.dir.path() / chosen);
        auto out = b.save({"s5", std::nullopt, "x", "txt", "overwrite"});
        EXPECT_EQ(out.detail, std::optional<std::string>("write failed")) << chosen;
    }
    EXPECT_EQ(slurp(b.dir.path() / "secret"), "keep");
}

TEST(SaveTextFile, CheckOrderAndRefusalsBeforeTheDialog) {
    struct Case {
        SaveTextFileArgs args;
        std::string detail;
    };
    // The first two cases also break later rules, so the detail shows which check comes first:
    // format before name, name before content. In c3 the name passes by itself but reaches 121
    // characters with ".txt".
    const Case cases[] = {
        {{"c1", std::nullopt, "a/b", "json", std::string("\0", 1)}, "Format nicht erlaubt: json"},
        {{"c2", std::nullopt, "a/b", "txt", std::string("\0", 1)}, "ungueltiger Dateiname: a/b"},
        {{"c3", std::nullopt, std::string(117, 'a'), "txt", ""}, "Dateiname zu lang"},
        {{"c4", std::nullopt, "a", "txt", std::string(1048577, 'x')}, "Inhalt groesser als 1 MiB"},
        {{"c5", std::nullopt, "a", "txt", std::string("\0", 1)}, "Inhalt enthaelt NUL-Zeichen"},
    };
    SaveBench b;
    for (const auto& c : cases) {
        auto out = b.save(c.args);
        EXPECT_EQ(out.status, OutcomeStatus::failed);
        EXPECT_EQ(out.detail, std::optional<std::string>(c.detail));
    }
    // No replies were scripted, but the recorded lists show that neither consent nor the save
    // dialog was reached.
    EXPECT_TRUE(b.consent->asked().empty());
    EXPECT_TRUE(b.dialogs->saves.empty());
    EXPECT_FALSE(b.state->busy.load());
}

TEST(SaveTextFile, CancelledOrFailedDialogsDeny) {
    SaveBench b;
    b.consent->push(Reply::deny);
    EXPECT_EQ(b.save({"d1", std::nullopt, "a", "txt", "x"}).status, OutcomeStatus::denied);
    // Without consent the save dialog must not open at all.
    EXPECT_TRUE(b.dialogs->saves.empty());

    b.consent->push(Reply::approve);  // the save dialog is cancelled
    auto cancelled = b.save({"d2", std::nullopt, "a", "txt", "x"});
    EXPECT_EQ(serialize_outcome(cancelled),
              R"({"request_id":"d2","tool":"local_save_file","status":"denied","detail":null})");

    b.consent->push(Reply::approve);
    // Makes the dialog throw after consent was given; the action is expected to report this as
    // denied, not failed.
    b.dialogs->fail = true;
    EXPECT_EQ(b.save({"d3", std::nullopt, "a", "txt", "x"}).status, OutcomeStatus::denied);
    b.dialogs->fail = false;

    b.consent->push(Reply::approve);
    // The URI names a remote host, so the picked file has no local path to write to.
    b.dialogs->save_answer = PickedFile{"file://server/share/a.txt", true};
    EXPECT_EQ(b.save({"d4", std::nullopt, "a", "txt", "x"}).detail, std::optional<std::string>("path not supported"));

    // Without a known Downloads folder the dialog still opens, without a start folder.
    b.desktop->downloads.reset();
    b.consent->push(Reply::approve);
    // The absolute path begins with a slash, so this forms a file URI with an empty host.
    b.dialogs->save_answer = PickedFile{"file://" + (b.dir.path() / "viauri.csv").string(), true};
    EXPECT_EQ(b.save({"d5", "en", "t", "csv", "a,b"}).detail, std::optional<std::string>("viauri.csv"));
    // The earlier approved runs recorded their dialog requests too, so this run's request is the
    // last one.
    EXPECT_EQ(b.dialogs->saves.back().start_folder, std::nullopt);
    EXPECT_EQ(b.dialogs->saves.back().filter.name, "CSV table");
    EXPECT_EQ(slurp(b.dir.path() / "viauri.csv"), "a,b");
    // Covers the runs above together: denial, cancelled dialog, thrown error, unsupported path and
    // success must leave the flag cleared.
    EXPECT_FALSE(b.state->busy.load());
}

}  // namespace
}  // namespace halvrin::local_actions
