// The mail commands against the test servers (Dovecot, and Cyrus in both of
// its layouts) with a seeded mailbox: each command's answer as the page gets
// it, the server's state afterwards; and, on Dovecot, changes over 100,000
// messages (UID sets in batches, answers of one untagged line per message).
#include "mail/commands/change.hpp"
#include "mail/commands/folder_commands.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/read.hpp"
#include "mail/commands/search.hpp"

#include "core/crypto/base64.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/mail_servers.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace halvrin::mail {
namespace {

using Json = nlohmann::json;

test::Dovecot& dovecot() { return test::Dovecot::shared(); }

// The servers the tables run against, and the texts each words its
// refusals with.
struct Texts {
    std::string select_nope;  // SELECT of a folder that does not exist
    std::string create_again;
    std::string delete_gone;  // after the folder's name
    std::string move_nowhere;
    std::string append_nowhere;
};

test::TestMailServer& server(const std::string& name) {
    if (auto* c = test::cyrus_server(name)) return *c;
    static test::DovecotServer d(dovecot());
    return d;
}

Texts texts(const std::string& name) {
    if (name == "dovecot") {
        return {"SELECT Nope failed: NO Mailbox doesn't exist: Nope",
                "failed: NO [ALREADYEXISTS] Mailbox already exists",
                "failed: NO [NONEXISTENT] Mailbox doesn't exist: ",
                "UID MOVE failed: NO [TRYCREATE] Mailbox doesn't exist: Nowhere",
                "server rejected literal: NO [TRYCREATE] Mailbox doesn't exist: Nowhere"};
    }
    return {"SELECT Nope failed: NO Mailbox does not exist", "failed: NO Mailbox already exists",
            "failed: NO Mailbox does not exist", "UID MOVE failed: NO [TRYCREATE] Mailbox does not exist",
            "server rejected literal: NO [TRYCREATE] Mailbox does not exist"};
}

// The command's answer parsed, or the test fails with its error text.
Json ok(Result<std::string> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? Json::parse(*r) : Json();
}
std::string error_of(Result<std::string> r) { return r.ok() ? "resolved: " + *r : r.error(); }
// Dovecot ends its texts with the time it took: only the beginning is fixed.
void expect_error(Result<std::string> r, std::string_view text) {
    const auto got = error_of(std::move(r));
    EXPECT_TRUE(got.starts_with(text)) << got << "\n  expected the text to begin: " << text;
}

std::string plain(int i) {
    return fmt::format("From: Sender {0} <s{0}@example.net>\r\nTo: u@example.org\r\nSubject: Message {0}\r\n"
                       "Message-ID: <m{0}@example.net>\r\n\r\nBody {0}\r\n",
                       i);
}

const char* kWithAttachment =
    "From: a@example.net\r\nTo: u@example.org\r\nSubject: Report attached\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
    "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"r.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n--b--\r\n";

class MailCommands : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() != "dovecot" && !test::Cyrus::available()) {
            GTEST_FAIL() << "Cyrus IMAP is not unpacked here (scripts/install-deps)";
        }
        d = &server(GetParam());
        m = d->make_user(GetParam() == "dovecot" ? "read" : "cyr");
        // Dovecot makes the Archive of every user; Cyrus has none.
        archive = d->own("Archive");
        if (GetParam() != "dovecot") d->create_folder(m, archive);
    }
    test::TestMailServer* d = nullptr;
    test::MailUser m;
    std::string archive;
    Texts t = texts(GetParam());
};

TEST_P(MailCommands, ListReadAndSearch) {
    std::vector<std::uint32_t> uids;
    for (int i = 1; i <= 5; ++i) uids.push_back(d->save_message(m, "INBOX", plain(i)));
    const auto report = d->save_message(m, "INBOX", kWithAttachment);
    d->save_message(m, archive, plain(99));

    auto folders = ok(test::run_task(mail_list_folders(m.account, m.secrets)));
    ASSERT_TRUE(folders.is_array());
    EXPECT_EQ(folders[0]["name"], "INBOX");
    EXPECT_EQ(folders[0]["total"], 6);
    EXPECT_EQ(folders[0]["unseen"], 6);
    std::vector<std::string> uses;
    for (const auto& f : folders) uses.push_back(f["special_use"].is_null() ? "-" : f["special_use"].get<std::string>());
    // Cyrus's users see a colleague's and shared folders too: no role.
    std::vector<std::string> expected = {"inbox", "sent", "drafts", "archive", "junk", "trash"};
    if (GetParam() != "dovecot") {
        expected = {"inbox", "sent", "drafts", "archive", "trash"};
        expected.resize(uses.size(), "-");
    }
    EXPECT_EQ(uses, expected);

    // Newest first; the clamped page sizes.
    auto page = ok(test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 0, 2)));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["uid"], report);
    EXPECT_EQ(page[1]["subject"], "Message 5");
    EXPECT_EQ(ok(test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 1, 0)))[0]["subject"], "Message 5");
    EXPECT_EQ(ok(test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 0, 500))).size(), 6u);
    EXPECT_EQ(ok(test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 3, 2))), Json::array());
    expect_error(test::run_task(mail_list_messages(m.account, m.secrets, "Nope", 0, 2)), t.select_nope);

    // Reading leaves the message unread.
    auto body = ok(test::run_task(mail_fetch_message(m.account, m.secrets, "INBOX", report)));
    EXPECT_EQ(body["subject"], "Report attached");
    ASSERT_EQ(body["attachments"].size(), 1u);
    EXPECT_EQ(body["attachments"][0]["part_id"], "0");
    EXPECT_EQ(ok(test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 0, 1)))[0]["seen"], false);
    AttachmentSelector by_part{std::nullopt, std::string("0"), std::string("")};
    EXPECT_EQ(ok(test::run_task(mail_fetch_attachment(m.account, m.secrets, "INBOX", report, by_part))),
              crypto::base64_encode(std::string("\x00\x01\x02\x03\x04", 5)));
    AttachmentSelector past{std::uint64_t{5}, std::nullopt, std::nullopt};
    expect_error(test::run_task(mail_fetch_attachment(m.account, m.secrets, "INBOX", report, past)), "attachment index out of range");
    auto raw = ok(test::run_task(mail_fetch_raw(m.account, m.secrets, "INBOX", uids[0])));
    EXPECT_EQ(crypto::base64_decode(raw.get<std::string>()).value(), plain(1));
    expect_error(test::run_task(mail_fetch_message(m.account, m.secrets, "INBOX", 999)), "message body not found");

    // Across folders: INBOX first, newest first; the limit is filled in order.
    SearchQuery q;
    q.text = "Body";
    auto hits = ok(test::run_task(mail_search(m.account, m.secrets, q, std::nullopt)));
    ASSERT_EQ(hits.size(), 6u);
    EXPECT_EQ(hits[0]["folder"], "INBOX");
    EXPECT_EQ(hits[0]["subject"], "Message 5");
    EXPECT_EQ(hits[5]["folder"], archive);
    EXPECT_EQ(hits[5]["subject"], "Message 99");
    auto limited = ok(test::run_task(mail_search(m.account, m.secrets, q, 2u)));
    ASSERT_EQ(limited.size(), 2u);
    EXPECT_EQ(limited[1]["subject"], "Message 4");
    SearchQuery umlaut;
    umlaut.subject = "Bericht \xc3\xbc";
    EXPECT_EQ(ok(test::run_task(mail_search(m.account, m.secrets, umlaut, std::nullopt))), Json::array());
}

TEST_P(MailCommands, FlagMoveCopyDeleteAndFolders) {
    std::vector<std::uint32_t> uids;
    for (int i = 1; i <= 4; ++i) uids.push_back(d->save_message(m, "INBOX", plain(i)));

    EXPECT_EQ(ok(test::run_task(mail_set_flag(m.account, m.secrets, "INBOX", uids[0], "seen", true))), nullptr);
    EXPECT_EQ(ok(test::run_task(mail_store_flags(m.account, m.secrets, "INBOX", {uids[1], uids[2]},
                                                 {"flagged", "forwarded"}, true))),
              2);
    auto page = ok(test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 0, 10)));
    EXPECT_EQ(page[3]["seen"], true);
    EXPECT_EQ(page[2]["flagged"], true);
    EXPECT_EQ(page[2]["forwarded"], true);

    // A folder with a name outside ASCII: created, listed in modified UTF-7,
    // copied into, renamed, counted, deleted.
    const std::string aerger = d->own("\xc3\x84rger");
    EXPECT_EQ(ok(test::run_task(mail_folder_create(m.account, m.secrets, aerger))), nullptr);
    expect_error(test::run_task(mail_folder_create(m.account, m.secrets, aerger)), "CREATE " + aerger + " " + t.create_again);
    std::string listed;
    for (const auto& f : ok(test::run_task(mail_list_folders(m.account, m.secrets)))) {
        if (f["name"].get<std::string>().find('&') != std::string::npos) listed = f["name"];
    }
    EXPECT_EQ(listed, d->own("&AMQ-rger"));
    auto copied = ok(test::run_task(mail_copy_messages(m.account, m.secrets, "INBOX", listed, {uids[3], uids[3]})));
    EXPECT_EQ(copied, Json::parse(R"({"affected":2,"newUids":[1]})"));
    EXPECT_EQ(ok(test::run_task(mail_folder_rename(m.account, m.secrets, listed, d->own("\xc3\x9c" "bersicht")))), nullptr);
    const std::string overview = d->own("&ANw-bersicht");
    EXPECT_EQ(ok(test::run_task(mail_folder_status(m.account, m.secrets, overview))),
              Json::parse(R"({"total":1,"unseen":1})"));
    EXPECT_EQ(ok(test::run_task(mail_folder_delete(m.account, m.secrets, overview))), nullptr);
    expect_error(test::run_task(mail_folder_delete(m.account, m.secrets, overview)), "DELETE " + overview + " " + t.delete_gone);

    // Move, then delete to the trash, then for good.
    auto moved = ok(test::run_task(mail_move_messages(m.account, m.secrets, "INBOX", archive, {uids[0]})));
    EXPECT_EQ(moved, Json::parse(R"({"affected":1,"newUids":[1]})"));
    auto trashed = ok(test::run_task(mail_delete_messages(m.account, m.secrets, "INBOX", {uids[1]}, false)));
    EXPECT_EQ(trashed, Json::parse(R"({"affected":1,"newUids":[1]})"));
    auto gone = ok(test::run_task(mail_delete_messages(m.account, m.secrets, d->own("Trash"), {1}, false)));
    EXPECT_EQ(gone, Json::parse(R"({"affected":1,"newUids":[]})"));
    auto forever = ok(test::run_task(mail_delete_messages(m.account, m.secrets, "INBOX", {uids[2]}, true)));
    EXPECT_EQ(forever, Json::parse(R"({"affected":1,"newUids":[]})"));
    EXPECT_EQ(ok(test::run_task(mail_folder_status(m.account, m.secrets, "INBOX"))),
              Json::parse(R"({"total":1,"unseen":1})"));
    EXPECT_EQ(ok(test::run_task(mail_folder_status(m.account, m.secrets, d->own("Trash")))),
              Json::parse(R"({"total":0,"unseen":0})"));
    expect_error(test::run_task(mail_move_message(m.account, m.secrets, "INBOX", d->own("Nowhere"), uids[3])), t.move_nowhere);

    // Append: the UID it got; refused for a folder that does not exist.
    auto appended = ok(test::run_task(
        mail_append(m.account, m.secrets, d->own("Drafts"), crypto::base64_encode(plain(7)), {"seen", "draft"})));
    EXPECT_EQ(appended, 1);
    expect_error(test::run_task(mail_append(m.account, m.secrets, d->own("Nowhere"), crypto::base64_encode(plain(7)), {})),
                 t.append_nowhere);
    EXPECT_EQ(ok(test::run_task(mail_expunge(m.account, m.secrets, d->own("Drafts")))), nullptr);
    EXPECT_EQ(ok(test::run_task(mail_test_connection(m.account, m.secrets))), true);
}

INSTANTIATE_TEST_SUITE_P(Servers, MailCommands, ::testing::Values("dovecot", "cyrus_debian", "cyrus"),
                         [](const auto& info) { return info.param; });

std::string small(std::size_t i) { return fmt::format("Subject: bulk {}\r\n\r\nx\r\n", i); }

// An instance of its own that does not wait for the disk: the test is about
// the client, and 400,000 file changes with fsync take minutes.
test::Dovecot& bulk_dovecot() {
    // Its files in memory when the machine has a tmpfs.
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    static test::Dovecot d([] {
        test::DovecotOptions o;
        o.extra_config = "mail_fsync = never\n";
        return o;
    }());
    if (before) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    return d;
}

TEST(MailCommandsOnDovecot, ChangesOverOneHundredThousandMessages) {
    auto user = bulk_dovecot().make_user("bulk");
    struct {
        AccountConfig account;
        MailSecrets secrets;
        std::string email;
    } m{test::dovecot_account(bulk_dovecot(), user), test::dovecot_secrets(user), user.email};
    constexpr std::uint32_t kCount = 100000;
    bulk_dovecot().write_maildir_messages(m.email, kCount, &small);
    std::vector<std::uint32_t> all(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) all[i] = i + 1;

    // Each answer holds one untagged line per message: 100,000 FETCH lines
    // for the flags, 100,000 EXPUNGE lines and a COPYUID line for the move.
    EXPECT_EQ(ok(test::run_task(mail_store_flags(m.account, m.secrets, "INBOX", all, {"seen"}, true))), kCount);
    EXPECT_EQ(ok(test::run_task(mail_folder_status(m.account, m.secrets, "INBOX"))),
              Json::parse(fmt::format(R"({{"total":{},"unseen":0}})", kCount)));
    auto moved = ok(test::run_task(mail_move_messages(m.account, m.secrets, "INBOX", "Archive", all)));
    EXPECT_EQ(moved["affected"], kCount);
    ASSERT_EQ(moved["newUids"].size(), kCount);
    // Every other one: a set too long for one command line.
    std::vector<std::uint32_t> odd;
    for (const auto& u : moved["newUids"]) {
        if (u.get<std::uint32_t>() % 2 == 1) odd.push_back(u.get<std::uint32_t>());
    }
    auto deleted = ok(test::run_task(mail_delete_messages(m.account, m.secrets, "Archive", odd, true)));
    EXPECT_EQ(deleted["affected"], odd.size());
    EXPECT_EQ(ok(test::run_task(mail_folder_status(m.account, m.secrets, "Archive"))),
              Json::parse(fmt::format(R"({{"total":{},"unseen":0}})", kCount - odd.size())));
}

}  // namespace
}  // namespace halvrin::mail
