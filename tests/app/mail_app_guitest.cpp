// The main window's mail application used as a person uses it, on the real
// program started by WebKitWebDriver, against the test Dovecot (IMAP and
// submission relaying to an SMTP sink) and the test identity provider:
// adding an account with OAuth, reading, saving an attachment, replying,
// flagging, moving, deleting, searching, a folder with a name outside ASCII;
// then the server goes away and comes back while the page keeps working from
// its cache and queues what the person does; and new mail showing up on its
// own. Everything goes through clicks and keys, never through the commands.
#include "mail_app_ui.hpp"
#include "support/dovecot.hpp"
#include "support/identity_provider.hpp"
#include "support/mail_page.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace halvrin::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string seeded(int i) {
    return fmt::format("From: Sender {0} <s{0}@example.net>\r\nTo: u@example.org\r\nSubject: Seeded {0}\r\n"
                       "Date: Mon, 4 Mar 2024 10:0{0}:00 +0100\r\nMessage-ID: <seeded{0}@example.net>\r\n\r\nseeded body {0}\r\n",
                       i);
}

const char* kWithAttachment =
    "From: Anna Beta <anna@example.net>\r\nTo: u@example.org\r\nSubject: Attached\r\nMIME-Version: 1.0\r\n"
    "Date: Tue, 5 Mar 2024 09:07:00 +0100\r\nMessage-ID: <attached@example.net>\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";

struct MailApp : ::testing::Test {
    static inline std::unique_ptr<test::SmtpSink> sink;
    static inline std::unique_ptr<test::Dovecot> dovecot;
    static inline std::unique_ptr<test::IdentityProvider> idp;
    static inline std::unique_ptr<test::TcpRelay> imap, smtp;
    static inline std::unique_ptr<test::TempDir> config;
    static inline std::unique_ptr<test::ProgramPage> page;
    static inline std::unique_ptr<test::Ui> ui;
    static inline test::DovecotUser user;
    static inline fs::path downloads;

    static void SetUpTestSuite() {
        sink = std::make_unique<test::SmtpSink>();
        test::DovecotOptions o;
        o.submission = true;
        o.relay_port = sink->port();
        dovecot = std::make_unique<test::Dovecot>(o);
        user = dovecot->make_user("app");
        idp = std::make_unique<test::IdentityProvider>(dovecot.get(), user.email, test::HttpsServer::Options{.tls = false});
        imap = std::make_unique<test::TcpRelay>(dovecot->imap_port());
        smtp = std::make_unique<test::TcpRelay>(dovecot->submission_port());
        // Downloads land in a folder of the test's own.
        config = std::make_unique<test::TempDir>("halvrin-app-config");
        downloads = config->path() / "Downloads";
        fs::create_directories(downloads);
        std::ofstream(config->path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
        setenv("XDG_CONFIG_HOME", config->path().c_str(), 1);
        for (int i = 1; i <= 3; ++i) dovecot->save_message(user.email, "INBOX", seeded(i));
        dovecot->save_message(user.email, "INBOX", kWithAttachment);
        auto p = test::ProgramPage::open(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv", "halvrin-app-e2e");
        ASSERT_TRUE(p.ok()) << p.error();
        page = std::move(*p);
        ui = std::make_unique<test::Ui>(page->driver());
    }

    static void TearDownTestSuite() {
        ui.reset();
        page.reset();
        imap.reset();
        smtp.reset();
        idp.reset();
        dovecot.reset();
        sink.reset();
        config.reset();
    }

    // The flags the server holds for the message with `subject` in `mailbox`.
    static std::string server_flags(const std::string& mailbox, const std::string& subject) {
        auto out = dovecot->doveadm({"fetch", "-u", user.email, "flags", "mailbox", mailbox, "header", "subject", subject});
        return out;
    }
    static int server_count(const std::string& mailbox) {
        auto out = dovecot->doveadm({"mailbox", "status", "-u", user.email, "messages", mailbox});
        return std::atoi(out.substr(out.find('=') + 1).c_str());
    }
    static bool wait_server(const std::function<bool()>& ok, std::chrono::seconds wait = 30s) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!ok()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
    static std::size_t sink_with_subject(const std::string& subject) {
        std::size_t n = 0;
        for (const auto& m : sink->messages()) n += m.data.find("Subject: " + subject) != std::string::npos;
        return n;
    }
};

TEST_F(MailApp, APersonsDayOnlineAndOffline) {
    auto& u = *ui;
    // No account yet: the welcome page, and the core answered.
    ASSERT_TRUE(u.until("document.getElementById('status').dataset.state === 'ok'"));
    u.click("#add-account");

    // The account's settings as a person types them; the sign-in runs in the
    // program's own sign-in window against the identity provider.
    ASSERT_TRUE(u.until("document.activeElement && document.activeElement.name === 'email'"));
    u.type("input[name=email]", user.email);
    u.type("input[name=display_name]", "App Nutzerin");
    u.type("input[name=oauth_issuer]", idp->issuer());
    u.type("input[name=imap_host]", "127.0.0.1");
    u.type("input[name=imap_port]", "\ue003\ue003\ue003" + std::to_string(imap->port()));
    u.type("input[name=smtp_host]", "127.0.0.1");
    u.type("input[name=smtp_port]", "\ue003\ue003\ue003" + std::to_string(smtp->port()));
    u.click("details.advanced summary");
    // The CA certificate is pasted, as a person would (typing 1,300
    // characters through the driver takes longer than the rest of the test).
    u.click("textarea[name=server_ca_pem]");
    u.eval("(arguments[0].value = arguments[1], arguments[0].dispatchEvent(new Event('input')), true)",
           {json{{test::kElementKey, u.find("textarea[name=server_ca_pem]")}}, dovecot->ca_pem()});
    u.screenshot("main-account.png");
    u.click(".account-form button[type=submit]");

    // Signed in: the inbox from the server, newest first.
    ASSERT_TRUE(u.until("document.body.dataset.view === 'mail' || document.querySelector('.form-problems li')", 60s));
    ASSERT_EQ(u.eval("document.body.dataset.view"), "mail") << u.eval("document.querySelector('.form-problems').textContent");
    ASSERT_TRUE(u.until("document.querySelectorAll('.row:not([hidden]):not(.loading)').length === 4", 60s));
    EXPECT_EQ(u.eval("document.querySelector('.row:not([hidden]) .row-subject').textContent"), "Attached");
    EXPECT_EQ(idp->authorizations().size(), 1u);
    EXPECT_TRUE(u.until("document.querySelector('.folder-row[data-folder=\"Sent\"]')"));

    // Read the message with the attachment and save the attachment.
    u.click_row("Attached");
    ASSERT_TRUE(u.until("document.querySelector('.reader-subject') && document.querySelector('.reader-subject').textContent === 'Attached'"));
    ASSERT_TRUE(u.until("document.querySelector('.text-body') && document.querySelector('.text-body').textContent.includes('see the file')"));
    u.screenshot("main-message.png");
    u.click(".attachment button");
    ASSERT_TRUE(wait_server([&] { return fs::exists(downloads / "report.pdf") && fs::file_size(downloads / "report.pdf") == 9; }));
    std::ifstream pdf(downloads / "report.pdf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pdf), {}), "%PDF-1.4\n");
    // Opening it marked it read on the server.
    EXPECT_TRUE(wait_server([&] { return server_flags("INBOX", "Attached").find("\\Seen") != std::string::npos; }));

    // Reply; the reply goes out and its copy shows in Sent.
    u.click("#reply");
    ASSERT_TRUE(u.until("document.querySelector('.compose textarea')"));
    EXPECT_EQ(u.eval("document.querySelector('.compose input[name=subject]').value"), "AW: Attached");
    u.click(".compose textarea");
    u.keys("Danke, Anna!");
    u.screenshot("main-compose.png");
    u.click("#send");
    ASSERT_TRUE(wait_server([&] { return sink_with_subject("AW: Attached") == 1; }, 60s));
    EXPECT_TRUE(wait_server([&] { return server_flags("INBOX", "Attached").find("\\Answered") != std::string::npos; }));
    u.click(".folder-row[data-folder=\"Sent\"] .folder");
    u.click_row("AW: Attached");
    ASSERT_TRUE(u.until("document.querySelector('.text-body') && document.querySelector('.text-body').textContent.includes('Danke, Anna!')"));

    // Flag, move and delete in the inbox.
    u.click(".folder-row[data-folder=\"INBOX\"] .folder");
    u.click_row("Seeded 1");
    u.click("#flag-message");
    EXPECT_TRUE(wait_server([&] { return server_flags("INBOX", "Seeded 1").find("\\Flagged") != std::string::npos; }));
    u.click_row("Seeded 2");
    u.click("#move-message");
    u.click(".picker-item[data-folder=\"Archive\"]");
    EXPECT_TRUE(wait_server([&] { return server_count("Archive") == 1 && server_count("INBOX") == 3; }));
    u.click_row("Seeded 3");
    ASSERT_TRUE(u.until("document.querySelector('.reader-subject') && document.querySelector('.reader-subject').textContent === 'Seeded 3'"));
    u.keys("\ue017");
    EXPECT_TRUE(wait_server([&] { return server_count("Trash") == 1 && server_count("INBOX") == 2; }));
    EXPECT_TRUE(u.until("![...document.querySelectorAll('.row:not([hidden]) .row-subject')].some(s => s.textContent === 'Seeded 3')"));

    // Search every folder.
    u.click("#search-all");
    u.type("#search", "seeded body 2\ue007");
    ASSERT_TRUE(u.until("document.querySelector('.list-count').textContent.startsWith('1 ')"));
    EXPECT_EQ(u.eval("document.querySelector('.row:not([hidden]) .row-subject').textContent"), "Seeded 2");
    u.click("#search");
    u.keys("\ue00c");  // Escape ends the search

    // A folder named outside ASCII: listed in modified UTF-7, shown decoded.
    u.click("#new-folder");
    u.type(".dialog input", "Prüfung\ue007");
    ASSERT_TRUE(u.until("document.querySelector('.folder-row[data-folder=\"Pr&APw-fung\"]')"));
    EXPECT_EQ(u.eval("document.querySelector('.folder-row[data-folder=\"Pr&APw-fung\"] .folder-label').textContent"), "Prüfung");
    u.click(".folder-row[data-folder=\"INBOX\"] .folder");
    ASSERT_TRUE(u.until("document.querySelectorAll('.row:not([hidden]):not(.loading)').length === 2"));
    u.screenshot("main-folders.png");

    // The server goes away: the page says so, reads from its cache and
    // queues a flag change and a message.
    imap->stop();
    smtp->stop();
    u.click_row("Attached");
    ASSERT_TRUE(u.until("document.querySelector('.badge') && document.querySelector('.text-body').textContent.includes('see the file')", 60s));
    ASSERT_TRUE(u.until("!document.getElementById('offline-banner').hidden"));
    u.click("#flag-message");
    ASSERT_TRUE(u.until("document.querySelector('#outbox-entry .count').textContent === '1'", 60s));
    u.click("#compose");
    u.type(".compose input[name=to]", "bob@example.net");
    u.type(".compose input[name=subject]", "Offline geschrieben");
    u.click(".compose textarea");
    u.keys("Kommt, sobald der Server da ist.");
    u.click("#send");
    ASSERT_TRUE(u.until("document.querySelector('#outbox-entry .count').textContent === '2'", 60s));
    u.click("#outbox-entry");
    ASSERT_TRUE(u.until("document.querySelectorAll('#outbox-list .outbox-item[data-state=pending]').length === 2"));
    EXPECT_EQ(u.eval("[...document.querySelectorAll('#outbox-list .outbox-item')].map(i => i.dataset.kind).join(',')"), "flags,send");
    u.screenshot("main-outbox.png");
    u.keys("\ue00c");
    EXPECT_EQ(sink_with_subject("Offline geschrieben"), 0u);

    // It comes back: what waited is replayed in order and the outbox empties.
    imap->start();
    smtp->start();
    u.click("#reconnect");
    ASSERT_TRUE(u.until("document.querySelector('#outbox-entry .count').textContent === ''", 90s));
    EXPECT_TRUE(wait_server([&] { return sink_with_subject("Offline geschrieben") == 1; }, 60s));
    EXPECT_TRUE(wait_server([&] { return server_flags("INBOX", "Attached").find("\\Flagged") != std::string::npos; }));
    EXPECT_TRUE(u.until("document.getElementById('offline-banner').hidden", 30s));

    // New mail shows up without a reload.
    dovecot->save_message(user.email, "INBOX",
                          "From: neu@example.net\r\nTo: u@example.org\r\nSubject: Brandneu\r\n\r\nfrisch\r\n");
    EXPECT_TRUE(u.until("[...document.querySelectorAll('.row:not([hidden]) .row-subject')].some(s => s.textContent === 'Brandneu')", 90s));
}

}  // namespace
}  // namespace halvrin::app
