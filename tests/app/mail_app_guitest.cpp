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
#include "support/https_server.hpp"
#include "support/identity_provider.hpp"
#include "support/mail_page.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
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
        // The desktop's browser: a handler that writes down the address it is given.
        const fs::path data = config->path() / "data", opened = data / "opened.txt";
        fs::create_directories(data / "applications");
        std::ofstream(data / "browser") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (config->path() / "opened.txt").string() << "'\n";
        fs::permissions(data / "browser", fs::perms::owner_all);
        std::ofstream(data / "applications" / "halvrin-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << (data / "browser").string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(config->path() / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=halvrin-test-browser.desktop\n"
               "x-scheme-handler/https=halvrin-test-browser.desktop\n";
        setenv("XDG_DATA_DIRS", (data.string() + ":/usr/local/share:/usr/share").c_str(), 1);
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
    // Adds the test user's account through the welcome page's dialog.
    static void add_account() {
        auto& u = *ui;
        u.click("#add-account");
        // The account's settings as a person types them; the sign-in runs in
        // the program's own sign-in window against the identity provider.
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
    }

    // The account in place, whichever test runs first.
    static void ensure_account() {
        auto& u = *ui;
        ASSERT_TRUE(u.until("document.body.dataset.view === 'mail' || document.body.dataset.view === 'welcome'"));
        if (u.eval("document.body.dataset.view") == "welcome") add_account();
        ASSERT_TRUE(u.until("document.body.dataset.view === 'mail'", 60s));
    }

    // Opens the message `subject` of the inbox and waits until it is painted:
    // the longest time the page did not answer meanwhile, and the longest
    // once the core's answer was in the page, in milliseconds.
    static std::pair<double, double> open_and_time(const std::string& subject) {
        auto& u = *ui;
        u.eval("(window.__gap = 0, window.__own = 0, window.__last = performance.now(), clearInterval(window.__probe),"
               " window.__probe = setInterval(() => { const n = performance.now(); const d = n - window.__last;"
               " const m = performance.getEntriesByName('halvrin:message-fetched').pop();"
               " if (m && m.startTime > window.__start && window.__last >= m.startTime) window.__own = Math.max(window.__own, d);"
               " if (d > window.__gap) { window.__gap = d; window.__gapAt = n; } window.__last = n; }, 10),"
               " window.__start = performance.now(), true)");
        const auto before = u.eval("document.querySelector('.reader').dataset.painted || '0'");
        u.click_row(subject);
        EXPECT_TRUE(u.until("(document.querySelector('.reader').dataset.painted || '0') !== arguments[0] && "
                            "document.querySelector('.reader-subject') && document.querySelector('.reader-subject').textContent === arguments[1]",
                            120s, {before, subject}));
        std::this_thread::sleep_for(500ms);
        std::printf("%s: %s\n", subject.c_str(), u.eval("(clearInterval(window.__probe), JSON.stringify({gapEnd: window.__gapAt, gap: window.__gap, "
                    "marks: performance.getEntriesByType('mark').slice(-4).map(m => [m.name, Math.round(m.startTime)])}))").dump().c_str());
        return {u.eval("window.__gap").get<double>(), u.eval("window.__own").get<double>()};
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

    add_account();

    // Signed in: the inbox from the server, newest first.
    ASSERT_TRUE(u.until("document.body.dataset.view === 'mail' || document.querySelector('.form-problems li')", 60s));
    ASSERT_EQ(u.eval("document.body.dataset.view"), "mail") << u.eval("document.querySelector('.form-problems').textContent");
    ASSERT_TRUE(u.until("document.querySelectorAll('.row:not([hidden]):not(.loading)').length === 4", 60s));
    EXPECT_EQ(u.eval("document.querySelector('.row:not([hidden]) .row-subject').textContent"), "Attached");
    EXPECT_EQ(idp->authorizations().size(), 1u);
    EXPECT_TRUE(u.until("document.querySelector('.folder-row[data-folder=\"Sent\"]')"));

    // Read the message with the attachment and save the attachment.
    u.open_row("Attached");
    // One attachment, counted in the singular.
    const auto count = u.eval("document.querySelector('.attachments h3').textContent").get<std::string>();
    EXPECT_TRUE(count == "1 Anhang" || count == "1 attachment") << count;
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
    ASSERT_TRUE(u.until("document.activeElement === document.querySelector('.compose textarea') && "
                        "document.activeElement.selectionStart === 0"));
    u.type_here("Danke, Anna!");
    ASSERT_TRUE(u.until("document.querySelector('.compose textarea').value.startsWith('Danke, Anna!')"));
    u.screenshot("main-compose.png");
    u.click("#send");
    ASSERT_TRUE(wait_server([&] { return sink_with_subject("AW: Attached") == 1; }, 60s));
    EXPECT_TRUE(wait_server([&] { return server_flags("INBOX", "Attached").find("\\Answered") != std::string::npos; }));
    u.click(".folder-row[data-folder=\"Sent\"] .folder");
    u.open_row("AW: Attached");
    ASSERT_TRUE(u.until("document.querySelector('.text-body') && document.querySelector('.text-body').textContent.includes('Danke, Anna!')"));

    // Flag, move and delete in the inbox.
    u.click(".folder-row[data-folder=\"INBOX\"] .folder");
    u.open_row("Seeded 1");
    u.click("#flag-message");
    EXPECT_TRUE(wait_server([&] { return server_flags("INBOX", "Seeded 1").find("\\Flagged") != std::string::npos; }));
    u.open_row("Seeded 2");
    u.click("#move-message");
    u.click(".picker-item[data-folder=\"Archive\"]");
    EXPECT_TRUE(wait_server([&] { return server_count("Archive") == 1 && server_count("INBOX") == 3; }));
    u.open_row("Seeded 3");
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

    // What was read has been kept for reading offline (soon after it was
    // read, in a quiet moment).
    ASSERT_TRUE(u.until("performance.getEntriesByName('halvrin:message-kept').some(m => m.detail.subject === 'Attached')"));

    // The server goes away: the page says so, reads from its cache and
    // queues a flag change and a message.
    imap->stop();
    smtp->stop();
    u.click_row("Attached");
    ASSERT_TRUE(u.until("document.querySelector('.badge') && document.querySelector('.text-body').textContent.includes('see the file')", 60s)) << u.eval("document.querySelector('.reader').innerText + ' / ' + document.getElementById('status').textContent");
    ASSERT_TRUE(u.until("!document.getElementById('offline-banner').hidden"));
    // The status line says so as well, not "connected".
    EXPECT_TRUE(u.until("document.getElementById('status').dataset.state === 'offline'"));
    EXPECT_TRUE(u.eval("document.getElementById('status').textContent").get<std::string>().starts_with("Offline"));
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
    EXPECT_TRUE(u.until("document.getElementById('status').dataset.state === 'ok' && "
                        "/^(Verbunden|Connected) /.test(document.getElementById('status').textContent)"));

    // New mail shows up without a reload.
    dovecot->save_message(user.email, "INBOX",
                          "From: neu@example.net\r\nTo: u@example.org\r\nSubject: Brandneu\r\n\r\nfrisch\r\n");
    EXPECT_TRUE(u.until("[...document.querySelectorAll('.row:not([hidden]) .row-subject')].some(s => s.textContent === 'Brandneu')", 90s));
}

// A hostile message: nothing in it runs and nothing is fetched until the
// person allows remote content for it; then images load, and still nothing
// runs; its link opens only in the desktop's browser, after a click.
TEST_F(MailApp, AHostileMessageRunsNothingAndFetchesNothingUntilAllowed) {
    ensure_account();
    auto& u = *ui;
    test::HttpsServer web(test::HttpsServer::Options{.tls = false});
    const std::string base = web.url("");
    const fs::path opened = config->path() / "opened.txt";
    const std::string html = fmt::format(R"HTML(<html><head>
<meta http-equiv="refresh" content="0;url={0}/refresh"><base href="{0}/base/">
<link rel="stylesheet" href="{0}/link.css">
<style>@import url("{0}/import.css"); body {{ background: url({0}/bg.png) }} .x {{ background-image: url('{0}/css-url.png') }}</style>
<script>document.title = 'pwned'; fetch('{0}/script');</script><script src="{0}/script.js"></script>
</head><body onload="fetch('{0}/onload')">
<p id="marker" class="x">Hallo von nebenan</p>
<img src="{0}/remote.png" onerror="fetch('{0}/onerror')">
<a id="js" href="javascript:fetch('{0}/js')">js</a>
<a id="link" href="{0}/clicked">Weiter lesen</a>
<form action="{0}/form" method="post"><input name="q" autofocus onfocus="fetch('{0}/onfocus')"><button>Los</button></form>
<svg><script>fetch('{0}/svg')</script><image href="{0}/svgimage.png"/><a href="javascript:alert(1)"><text>x</text></a></svg>
<iframe src="{0}/iframe"></iframe><object data="{0}/object"></object><embed src="{0}/embed">
<div style="background:url({0}/inline.png)">inline</div>
<video src="{0}/video.mp4" autoplay></video>
<img src="cid:logo@halvrin.test" id="cid">
<table><img src="{0}/fostered.png" onerror="fetch('{0}/fostered')"><tr><td>Zelle</td></tr></table>
</body></html>)HTML", base);
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    dovecot->save_message(user.email, "INBOX",
                          "From: mallory@example.net\r\nTo: u@example.org\r\nSubject: Feindselig\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                              html + "\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <logo@halvrin.test>\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n" + png + "\r\n--r--\r\n");
    u.click(".folder-row[data-folder=\"INBOX\"] .folder");
    u.click("button[title^='Aktualisieren'], button[title^='Refresh']");
    open_and_time("Feindselig");
    ASSERT_TRUE(u.until("document.querySelector('.mail-frame') && document.querySelector('.mail-frame').contentDocument.getElementById('marker')"));
    ASSERT_TRUE(u.until("document.querySelector('.mail-frame').contentDocument.getElementById('cid').src.startsWith('blob:')"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(web.requests().size(), 0u);
    const auto seen = u.eval(R"(((d) => ({
      scripts: d.querySelectorAll('script').length,
      handlers: [...d.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
      forms: d.querySelectorAll('form, input, button, textarea, select').length,
      frames: d.querySelectorAll('iframe, object, embed, video').length,
      meta: d.querySelectorAll('meta[http-equiv=refresh], base, link').length,
      hrefs: [...d.querySelectorAll('[href]')].filter(e => !e.getAttribute('href').startsWith('about:blank#halvrin-link-')).length,
      js: d.getElementById('js').getAttribute('data-halvrin-href'),
      link: d.getElementById('link').getAttribute('data-halvrin-href'),
      sandbox: document.querySelector('.mail-frame').getAttribute('sandbox'),
      title: document.title,
      url: location.href,
    }))(document.querySelector('.mail-frame').contentDocument))");
    EXPECT_EQ(seen["scripts"], 0);
    EXPECT_EQ(seen["handlers"], 0);
    EXPECT_EQ(seen["forms"], 0);
    EXPECT_EQ(seen["frames"], 0);
    EXPECT_EQ(seen["meta"], 0);
    EXPECT_EQ(seen["hrefs"], 0);
    EXPECT_EQ(seen["js"], nullptr);
    EXPECT_EQ(seen["link"], base + "/clicked");
    EXPECT_EQ(seen["sandbox"], "allow-same-origin");
    EXPECT_EQ(seen["title"], "Halvrin.Dorv");
    EXPECT_EQ(seen["url"], "halvrin://localhost/index.html");
    ASSERT_TRUE(u.until("document.getElementById('remote-notice')"));
    u.screenshot("main-hostile.png");

    // A click on the link: the desktop's browser gets it, the window stays.
    const auto at = u.eval("(() => { const f = document.querySelector('.mail-frame'); const a = f.getBoundingClientRect();"
                           " const l = f.contentDocument.getElementById('link').getBoundingClientRect();"
                           " return [a.left + l.left + l.width / 2, a.top + l.top + l.height / 2]; })()");
    u.click_at(at[0].get<double>(), at[1].get<double>());
    EXPECT_TRUE(u.until("document.body.dataset.lastLink === arguments[0]", 10s, {base + "/clicked"})) << at.dump();
    EXPECT_TRUE(wait_server([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, 20s))
        << u.eval("[...document.querySelectorAll('.toast')].map(t => t.textContent).join(' | ')");
    std::ifstream in(opened);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, base + "/clicked");
    EXPECT_EQ(u.eval("location.href"), "halvrin://localhost/index.html");
    EXPECT_EQ(web.requests().size(), 0u);

    // Allowed: the images load, nothing else is asked for.
    u.click("#allow-remote");
    EXPECT_TRUE(wait_server([&] {
        for (const auto& r : web.requests()) if (r.path == "/remote.png") return true;
        return false;
    }, 20s));
    std::this_thread::sleep_for(1500ms);
    const std::set<std::string> images = {"/remote.png", "/bg.png", "/css-url.png", "/inline.png", "/fostered.png"};
    for (const auto& r : web.requests()) EXPECT_TRUE(images.count(r.path)) << "fetched " << r.path;
}

// A long hostile message, made of nothing but hostile pieces, so that
// wherever the page cuts the markup to parse and clean it bit by bit, the
// cut falls inside one: every piece arrives, cleaned, and nothing runs or
// loads.
TEST_F(MailApp, ALongHostileMessageIsCleanedWhereverItIsCut) {
    ensure_account();
    auto& u = *ui;
    test::HttpsServer web(test::HttpsServer::Options{.tls = false});
    const std::string base = web.url("");
    std::string html = "<html><head><style>.n { color: #123456 }</style></head><body>";
    constexpr int kPieces = 600;
    for (int i = 0; i < kPieces; ++i) {
        html += fmt::format("<p class=\"n\">{1}</p><img src=\"{0}/p{1}.png\" onerror=\"fetch('{0}/e{1}')\">"
                            "<script>fetch('{0}/s{1}')</script><a href=\"javascript:fetch('{0}/j{1}')\">j</a>"
                            "<table><b onclick=\"fetch('{0}/b{1}')\">t</b><tr><td>{1}</td></tr></table>",
                            base, i);
    }
    html += "</body></html>";
    dovecot->save_message(user.email, "INBOX",
                          "From: mallory@example.net\r\nTo: u@example.org\r\nSubject: Feindselig lang\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n");
    u.click(".folder-row[data-folder=\"INBOX\"] .folder");
    u.click("button[title^='Aktualisieren'], button[title^='Refresh']");
    u.open_row("Feindselig lang");
    ASSERT_TRUE(u.until("document.querySelector('.mail-frame') && "
                        "document.querySelector('.mail-frame').contentDocument.querySelectorAll('p.n').length === arguments[0]",
                        60s, {kPieces}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(web.requests().size(), 0u);
    const auto seen = u.eval(R"(((d) => ({
      scripts: d.querySelectorAll('script').length,
      handlers: [...d.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
      sources: [...d.querySelectorAll('img')].filter(e => e.hasAttribute('src')).length,
      hrefs: d.querySelectorAll('[href]').length,
      cells: d.querySelectorAll('td').length,
      inOrder: [...d.querySelectorAll('p.n')].every((p, i) => p.textContent === String(i)),
      color: getComputedStyle(d.querySelector('p.n')).color,
    }))(document.querySelector('.mail-frame').contentDocument))");
    EXPECT_EQ(seen["scripts"], 0);
    EXPECT_EQ(seen["handlers"], 0);
    EXPECT_EQ(seen["sources"], 0);
    EXPECT_EQ(seen["hrefs"], 0);
    EXPECT_EQ(seen["cells"], kPieces);
    EXPECT_EQ(seen["inOrder"], true);
    EXPECT_EQ(seen["color"], "rgb(18, 52, 86)");
    EXPECT_TRUE(u.until("document.getElementById('remote-notice')"));
}

// Very large messages open without the window freezing: their text goes in
// piece by piece, a long attachment list page by page. (How long the window
// waits is measured by the benchmarks, not here.)
TEST_F(MailApp, HugeMessagesOpenWithoutFreezingTheWindow) {
    ensure_account();
    auto& u = *ui;
    std::string text;
    for (int i = 0; text.size() < 10u * 1024 * 1024; ++i) text += fmt::format("Zeile {} einer sehr langen Nachricht, mit https://example.org/{} darin.\r\n", i, i);
    dovecot->save_message(user.email, "INBOX", "From: big@example.net\r\nTo: u@example.org\r\nSubject: Zehn Megabyte\r\n\r\n" + text);
    std::string parts = "From: parts@example.net\r\nTo: u@example.org\r\nSubject: Zehntausend Teile\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n--p\r\nContent-Type: text/plain\r\n\r\nviele Teile\r\n";
    for (int i = 0; i < 10000; ++i) parts += fmt::format("--p\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"teil-{}.txt\"\r\n\r\n{}\r\n", i, i);
    parts += "--p--\r\n";
    dovecot->save_message(user.email, "INBOX", parts);
    u.click(".folder-row[data-folder=\"INBOX\"] .folder");
    u.click("button[title^='Aktualisieren'], button[title^='Refresh']");

    const auto big = open_and_time("Zehn Megabyte");
    // The beginning is shown, in pieces put in one after the other, with
    // the offer to show the rest.
    EXPECT_TRUE(u.until("document.querySelector('.text-body').textContent.includes('Zeile 1000 einer')"));
    EXPECT_TRUE(u.until("document.querySelectorAll('.text-body .text-chunk').length > 1"));
    EXPECT_TRUE(u.until("document.querySelector('.reader-notices .notice button')"));
    // Ten thousand parts: the first fifty listed, more on request.
    const auto many = open_and_time("Zehntausend Teile");
    EXPECT_TRUE(u.until("document.querySelectorAll('.attachment-list > li').length === 50 && document.querySelector('.attachments .more')"))
        << u.eval("document.querySelectorAll('.attachment-list > li').length");
    u.click(".attachments .more");
    EXPECT_TRUE(u.until("document.querySelectorAll('.attachment-list > li').length === 100"));
    // For the record only: how fast this goes is for the benchmarks.
    std::printf("longest stall of the page (all / once the answer was in): 10 MB message %.0f / %.0f ms, "
                "10,000 parts %.0f / %.0f ms\n", big.first, big.second, many.first, many.second);
}

}  // namespace
}  // namespace halvrin::app
