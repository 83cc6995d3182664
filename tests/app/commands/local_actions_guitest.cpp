// The local actions end to end: the real program, started by WebKitWebDriver
// with "--automation" and the executor switched on, opens the portal window
// "app-dorv" at https://dorv.example.org/, which a loopback proxy tunnels to a
// loopback HTTPS server. The portal page runs the actions through
// HalvrinDesktop.localActions; each consent and file dialog is the real GTK
// dialog, answered from the test's answers file (the program's driven-session
// hook) and described in its shown file. Opening goes to a recording handler
// registered in temporary XDG settings, revealing to a FileManager1 stand-in
// on a private session bus, saving into the XDG Downloads folder.
#include "support/connect_proxy.hpp"
#include "support/file_manager_service.hpp"
#include "support/https_server.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace halvrin::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Kept without a trailing slash because it is compared with the page's origin marker; code that
// navigates to the page adds "/" itself.
const std::string kPortal = "https://dorv.example.org";
// Expected when a call names no language, as with the page's own proposals; the English title
// belongs to the call that passes " en-GB ".
const std::string kTitleDe = "Halvrin Orvenel \u2013 lokale Aktion";
const std::string kTitleEn = "Halvrin Orvenel \u2013 local action";

// Binary mode keeps "\r\n" and UTF-8 bytes as they are on disk, which the save test compares. A
// file that cannot be opened gives an empty string, so a search in it simply finds nothing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls every 50 ms until the condition holds, and returns false on timeout so that the caller can
// attach its own message. The condition runs at least once, even with a limit of zero, and a call
// that blocks inside it is not cut short.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is looked at after a failed try, so the last sleep is still followed by one
        // more try before the function gives up.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The search restarts one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// A person's mouse click at a point of the test display, through the X
// server's XTEST extension (libX11 and libXtst, loaded when needed).
bool click_at(int x, int y) {
    // Without either library the function returns false, which fails the asserting test instead of
    // keeping the test program from starting.
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11 || !xtst) return false;
    // No X11 headers are included, so the signatures are spelled out here and the Display pointer
    // travels as void*. They must match the C prototypes exactly, since the compiler cannot check
    // a cast from dlsym.
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    auto flush = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XFlush"));
    auto close = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XCloseDisplay"));
    auto move = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(::dlsym(xtst, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst, "XTestFakeButtonEvent"));
    if (!open || !flush || !close || !move || !button) return false;
    // A null name makes Xlib take the display from the DISPLAY environment variable.
    void* display = open(nullptr);
    if (!display) return false;
    // Screen -1 means the screen the pointer is on, and the last argument is a delay in
    // milliseconds, here none.
    move(display, -1, x, y, 0);
    // Xlib buffers requests. Without a flush before each pause, the move, press and release could
    // reach the server together and the pauses would separate nothing.
    flush(display);
    std::this_thread::sleep_for(200ms);
    // Button 1 is the left one; the next argument is 1 for press and 0 for the release further
    // down.
    button(display, 1, 1, 0);
    flush(display);
    std::this_thread::sleep_for(100ms);
    button(display, 1, 0, 0);
    flush(display);
    close(display);
    // True says that the events were sent, not that a button reacted, so the caller has to watch
    // for the effect.
    return true;
}

// One driver session, program and set of servers serve the whole suite, which is why the state is
// static. The log, the shown file and the Downloads folder grow from test to test, so tests
// compare with counts taken at their start or use file names of their own.
struct LocalActions : ::testing::Test {
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::unique_ptr<test::PrivateSessionBus> bus;
    static inline std::unique_ptr<test::FileManagerService> file_manager;
    static inline std::unique_ptr<test::HttpsServer> site;
    static inline std::unique_ptr<test::ConnectProxy> proxy;
    static inline std::unique_ptr<test::WebDriver> driver;
    static inline std::string main_handle;
    // Empty until the first call of portal(), which fills it; later tests switch to the same
    // window.
    static inline std::string portal_handle;
    static inline fs::path downloads, record, dialogs, log_file;

    // The order matters: folders, settings files and servers come first, then the environment that
    // points to them, and the driver last, because a child process gets a copy of the environment
    // as it is when it starts.
    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>("halvrin-local-actions");
        const fs::path data = home->path() / "data", config = home->path() / "config";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        // The name differs from the usual "Downloads", so a program that guessed the folder
        // instead of reading the XDG setting written below would miss it.
        downloads = home->path() / "Heruntergeladen";
        fs::create_directories(downloads);
        dialogs = home->path() / "dialogs";
        fs::create_directories(dialogs);
        record = home->path() / "opened.txt";
        log_file = home->path() / "program.log";

        // The default handler of addresses, documents and folders writes each
        // argument it gets on a line of its own.
        const fs::path recorder = home->path() / "recorder";
        // The script appends, so several openings add up in one file, and printf with '%s\n'
        // writes an argument unchanged even if it holds a percent sign or backslash. The temporary
        // stream closes at the end of the statement, so the file is complete before it is made
        // executable.
        std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string()
                                << "'; done\n";
        // A newly created file has no execute permission, and the desktop entry below starts the
        // script directly.
        fs::permissions(recorder, fs::perms::owner_all);
        std::ofstream(data / "applications" / "halvrin-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/https;application/pdf;text/plain;inode/directory;\n";
        // The desktop entry declares what the recorder can open; this list makes it the default
        // for those types, so that no application installed on the machine is chosen instead.
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=halvrin-recorder.desktop\n"
               "application/pdf=halvrin-recorder.desktop\ntext/plain=halvrin-recorder.desktop\n"
               "inode/directory=halvrin-recorder.desktop\n";
        // $HOME is written literally and expanded by whoever reads the file, which works because
        // HOME is set to the temporary folder below.
        std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n";

        // The bus comes before the file manager service, which needs its address to connect.
        bus = std::make_unique<test::PrivateSessionBus>();
        bus->make_session_bus();
        file_manager = std::make_unique<test::FileManagerService>(bus->address());

        site = std::make_unique<test::HttpsServer>();
        // The tests load this page under dorv.example.org, mail.example.org and dorv.evil.example,
        // so what differs between those cases is the origin and the window, not the content.
        site->on("GET", "/", [](const test::HttpRequest&) {
            auto r = test::HttpReply::text(200, "<!doctype html><html lang=\"de\"><head><title>Portal</title></head>"
                                                "<body>Portal</body></html>");
            // Replaces the whole header list of the reply, so the page is delivered as HTML with a
            // stated charset.
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            return r;
        });
        // Loaded by the frame test from other.example.org, an origin different from the portal
        // page around it.
        site->on("GET", "/frame.html", [](const test::HttpRequest&) {
            auto r = test::HttpReply::text(200, "<!doctype html><html><body>frame</body></html>");
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            return r;
        });
        // Built after the site because it needs the port on which the site listens.
        proxy = std::make_unique<test::ConnectProxy>(site->port());

        ::setenv("HOME", home->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        ::setenv("HALVRIN_DORV_LOCAL_ACTIONS", " YES ", 1);
        ::setenv("HALVRIN_DORV_BASE_DOMAIN", "example.org", 1);
        ::setenv("HALVRIN_DORV_LOCAL_ACTIONS_URL_HOSTS", "Docs.Example.NET.,10.0.0.1", 1);
        ::setenv("HALVRIN_AUTOMATION_DIALOGS", dialogs.c_str(), 1);
        ::setenv("HALVRIN_LOG", "info", 1);
        // Both spellings are set because HTTP libraries differ in whether they read the lower-case
        // or the upper-case name.
        for (const char* v : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) ::setenv(v, proxy->url().c_str(), 1);
        // The driver reaches the program's automation server on loopback directly.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::unsetenv("NO_PROXY");

        // The program's standard error (its log) goes to a file: the driver
        // and the program it starts inherit it.
        int saved = ::dup(2);
        // O_CLOEXEC closes this descriptor in child processes, but the copy that dup2 puts on
        // descriptor 2 does not carry the flag, so the driver still inherits the log as its
        // standard error.
        int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log_fd, 2);
        // Has to run between the two redirections: started earlier, the driver would write to the
        // test's own standard error. The start result is checked after the restore, so a failure
        // message appears on the real one.
        auto d = test::WebDriver::start();
        ::dup2(saved, 2);
        ::close(saved);
        ::close(log_fd);
        ASSERT_TRUE(d.ok()) << d.error();
        driver = std::move(*d);
        // The session option acceptInsecureCerts lets the web view load pages from the local test
        // server despite its certificate.
        auto s = driver->new_session(std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv", {"--automation"},
                                     std::chrono::seconds(60), {{"acceptInsecureCerts", true}});
        ASSERT_TRUE(s.ok()) << s.error();
        auto h = driver->window_handle();
        ASSERT_TRUE(h.ok()) << h.error();
        // The window present at the start is the program's main window; to_main() comes back to it
        // by this handle.
        main_handle = *h;
    }

    // Runs even if the set-up stopped half way, so it has to cope with members that were not
    // filled.
    static void TearDownTestSuite() {
        // What the program wrote, to read a failure by.
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) std::cerr << program_log();
        // The driver is null when it could not be started; then there is no session to end.
        if (driver) {
            (void)driver->switch_to_window(main_handle);
            EXPECT_TRUE(driver->delete_session().ok());
        }
        // Released in reverse order of creation. The temporary folder goes last because the log,
        // the settings and the record file lie in it.
        driver.reset();
        proxy.reset();
        site.reset();
        file_manager.reset();
        bus.reset();
        home.reset();
    }

    // Clears what one test could leave to the next: recorded openings and answers not yet used.
    // The shown file is kept, hence the counts that tests take before they act. Removing a record
    // file that does not exist is no error.
    void SetUp() override {
        fs::remove(record);
        std::ofstream(dialogs / "answers", std::ios::trunc).flush();
    }

    // --- the driven pages -----------------------------------------------------------------

    static Json run(const std::string& script, Json args = Json::array()) {
        // WebDriver passes its callback as the last argument, after the script's own, so scripts
        // find their values from arguments[0] on and finish by calling done. A script that does
        // not call it ends in the driver's timeout.
        auto r = driver->execute_async("const done = arguments[arguments.length - 1];\n" + script, std::move(args));
        EXPECT_TRUE(r.ok()) << r.error();
        // After a driver error the caller gets a null value. Reading a key from it gives null
        // again, so the comparisons that follow fail instead of throwing.
        return r.ok() ? *r : Json();
    }

    // A native call from the current page: {"ok":…,"value":…}.
    static Json invoke(const std::string& command, const Json& payload) {
        // Both ends of the promise lead to done, so a refused call comes back as data with ok
        // false and its text can be compared like a normal result.
        return run(R"JS(
window.__HALVRIN__.core.invoke(arguments[0], arguments[1]).then(
  v => done({ok: true, value: v}), e => done({ok: false, value: e}));
)JS",
                   {command, payload});
    }

    // The assertions leave this function only; the calling test runs on and fails at its next
    // step.
    static void to_main() {
        ASSERT_TRUE(driver->switch_to_window(main_handle).ok());
        auto url = driver->current_url();
        // Loads the page only if the main window is elsewhere, for example after the test that
        // sends it to the portal address. An address that cannot be read counts as elsewhere.
        if (!url.ok() || *url != "halvrin://localhost/index.html") {
            ASSERT_TRUE(driver->navigate("halvrin://localhost/index.html").ok());
        }
        // Waits for the native call object as well as the document, since invoke() would throw in
        // a page that lacks it.
        run("(function wait() { document.readyState === 'complete' && window.__HALVRIN__ ? done(true)"
            " : setTimeout(wait, 50); })();");
    }

    // Opens an app window from the main page and moves the session to it,
    // once its document is complete.
    static std::string open_app_window(const std::string& base_domain, const std::string& host) {
        to_main();
        // The command answers with null and not with a handle, so the new window is found by
        // comparing the handles before and after.
        auto before = driver->window_handles();
        EXPECT_TRUE(before.ok());
        auto opened = invoke("open_app_window", {{"baseDomain", base_domain}, {"host", host}, {"title", "Portal"}});
        EXPECT_EQ(opened, Json({{"ok", true}, {"value", nullptr}}));
        std::string handle;
        EXPECT_TRUE(eventually([&] {
            // A failed read of the handles counts as "not yet" and is tried again until the time
            // limit.
            auto now = driver->window_handles();
            if (!now.ok()) return false;
            for (const auto& h : *now) {
                if (std::find(before->begin(), before->end(), h) == before->end()) handle = h;
            }
            return !handle.empty();
        })) << "no new window";
        EXPECT_TRUE(driver->switch_to_window(handle).ok());
        EXPECT_TRUE(eventually([&] {
            // A new window may first hold a blank document that already reports "complete"; the
            // https check keeps that from passing as the loaded page.
            auto ready = driver->execute("return document.readyState === 'complete' && location.protocol === 'https:'");
            return ready.ok() && *ready == true;
        })) << "the page did not load";
        return handle;
    }

    // The portal window, opened once and kept for the suite.
    static void portal() {
        // Opens the window on the first call and switches to it afterwards. A test may thus run
        // alone or after others.
        if (portal_handle.empty()) {
            portal_handle = open_app_window("example.org", "dorv");
        } else {
            ASSERT_TRUE(driver->switch_to_window(portal_handle).ok());
        }
        // Leaves any frame that an earlier test selected, so that the scripts below run in the top
        // document.
        ASSERT_TRUE(driver->switch_to_frame(nullptr).ok());
        // The check is repeated on every call, because the page may just have been loaded again.
        ASSERT_TRUE(eventually([] {
            auto there = driver->execute("return !!(window.HalvrinDesktop && window.HalvrinDesktop.localActions)");
            return there.ok() && *there == true;
        })) << "no bridge in the portal page";
    }

    // A proposal run through the page's bridge: the page's outcome.
    static Json propose(const Json& proposal) {
        // A rejected promise becomes an object with the key "thrown", so an unexpected error shows
        // up in the failed comparison and not as a script timeout.
        return run("HalvrinDesktop.localActions.run(arguments[0]).then(done, e => done({thrown: String(e)}));",
                   {proposal});
    }

    // --- dialogs, opener, log ---------------------------------------------------------------

    static void answer(const std::string& lines) { std::ofstream(dialogs / "answers", std::ios::app) << lines; }

    // The program adds one JSON object per line and the tests do not clear the file, so index
    // "before" is the first dialog of the current step. Before any dialog the file may be missing,
    // which gives an empty list.
    static std::vector<Json> shown() {
        std::vector<Json> out;
        std::ifstream in(dialogs / "shown.jsonl");
        for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
        return out;
    }

    // The handler is a separate process that writes some time after the action has reported
    // success, so this waits up to 5 seconds for n lines. It then returns what is there, leaving
    // the comparison to the caller; with n = 0 it reads once and does not wait.
    static std::vector<std::string> opened(std::size_t n) {
        std::vector<std::string> lines;
        eventually([&] {
            // Each try reads the file from the start, so the lines of the previous try must go or
            // they would be counted twice.
            lines.clear();
            std::ifstream in(record);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() >= n;
        }, 5s);
        return lines;
    }

    static std::string program_log() { return slurp(log_file); }

    // The page's bridge reports requestId, while the native commands answer with request_id. This
    // helper therefore fits propose() but not invoke().
    static Json outcome(const std::string& id, const std::string& tool, const std::string& status, const Json& detail) {
        return {{"requestId", id}, {"tool", tool}, {"status", status}, {"detail", detail}};
    }
};

TEST_F(LocalActions, PortalWindowGetsItsGrantAndBridge) {
    portal();
    // A property that is neither writable nor configurable cannot be changed or redefined by page
    // scripts, and the frozen object keeps its functions from being swapped.
    auto seen = run(R"JS(
const d = Object.getOwnPropertyDescriptor(window, '__HALVRIN_LOCAL_ACTIONS_ORIGIN__');
HalvrinDesktop.localActions.status().then(status => done({
  origin: window.__HALVRIN_LOCAL_ACTIONS_ORIGIN__, writable: d.writable, configurable: d.configurable,
  available: HalvrinDesktop.localActions.available, frozen: Object.isFrozen(HalvrinDesktop.localActions),
  status}));
)JS");
    EXPECT_EQ(seen["origin"], kPortal);
    EXPECT_EQ(seen["writable"], false);
    EXPECT_EQ(seen["configurable"], false);
    EXPECT_EQ(seen["available"], true);
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["status"], Json({{"enabled", true},
                                    {"tools", {"local_open_url", "local_save_file", "local_open_file",
                                               "local_show_download"}}}));
    // The same question asked past the bridge, directly at the native command, must give the same
    // list of tools.
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object()),
              Json({{"ok", true}, {"value", {{"enabled", true}, {"tools", seen["status"]["tools"]}}}}));
    // The switch was set as " YES ", so this line also shows that spaces and capitals in the
    // setting are accepted.
    EXPECT_NE(program_log().find("local-actions: eingeschaltet"), std::string::npos);

    // The hub serves the two scripts the portal window is given, byte for byte.
    to_main();
    // Fetched from the main window, whose own origin the relative path "/hub/" belongs to.
    for (const char* name : {"local-actions-core.js", "local-actions-bridge.js"}) {
        auto served = run("fetch(arguments[0]).then(r => r.text()).then(done, e => done(String(e)));",
                          {std::string("/hub/") + name});
        EXPECT_EQ(served, slurp(fs::path(HALVRIN_TEST_DATA_DIR) / ".." / ".." / "web" / "hub" / name)) << name;
    }
}

TEST_F(LocalActions, OpenUrlAfterConsent) {
    portal();
    // The number of dialogs so far, taken before the action so that the new entries can be told
    // apart.
    const auto before = shown().size();
    // The answer has to be in place first: propose() blocks until the action ends, and an
    // unanswered dialog would hold it there.
    answer("Ausführen\n");
    EXPECT_EQ(propose({{"id", "a1"}, {"tool", "local_open_url"}, {"args", {{"url", "HTTPS://Docs.Example.ORG/x?y=1"}}}}),
              outcome("a1", "local_open_url", "approved", "docs.example.org"));
    EXPECT_EQ(opened(1), std::vector<std::string>{"https://docs.example.org/x?y=1"});
    auto dialogs_now = shown();
    ASSERT_EQ(dialogs_now.size(), before + 1);
    // The screen position of the confirming button depends on where the dialog appears, so its
    // shape is checked and the entry removed before the whole description is compared.
    EXPECT_EQ(dialogs_now.back()["confirm_at"].size(), 2u);
    dialogs_now.back().erase("confirm_at");
    EXPECT_EQ(dialogs_now.back(),
              Json({{"kind", "consent"},
                    {"title", kTitleDe},
                    {"message", "Der Orvenel möchte diese Adresse in Ihrem Standard-Browser öffnen:\n\n"
                                "https://docs.example.org/x?y=1\n\nNur fortfahren, wenn Sie das gerade im Orvenel "
                                "angefordert haben.\nAnfrage: a1"},
                    {"buttons", {"Ausführen", "Abbrechen"}},
                    {"parent", "app-dorv"},
                    {"modal", true}}));
    EXPECT_NE(program_log().find("local-actions: local_open_url approved request=a1"), std::string::npos);

    // A configured host admits itself; refused, closed and English dialogs.
    fs::remove(record);
    // One answer per dialog in order: a2 is refused with the button, a3 by closing the window, and
    // a4 is confirmed with the English label. Together with a1 that makes the four dialogs counted
    // below.
    answer("Abbrechen\nclose\nRun\n");
    EXPECT_EQ(propose({{"id", "a2"}, {"tool", "local_open_url"}, {"args", {{"url", "https://docs.example.net/"}}}}),
              outcome("a2", "local_open_url", "denied", nullptr));
    EXPECT_EQ(propose({{"id", "a3"}, {"tool", "local_open_url"}, {"args", {{"url", "https://example.org/"}}}}),
              outcome("a3", "local_open_url", "denied", nullptr));
    // Called past the bridge to pass a language. " en-GB " with its spaces and region selects the
    // English texts. The host is allowed by the setting "Docs.Example.NET.", so capitals and the
    // final dot there do not matter.
    auto english = invoke("plugin:local-actions|open_url",
                          {{"args", {{"request_id", "a4"}, {"lang", " en-GB "}, {"url", "https://docs.example.net/"}}}});
    EXPECT_EQ(english, Json({{"ok", true},
                             {"value", {{"request_id", "a4"}, {"tool", "local_open_url"}, {"status", "approved"},
                                        {"detail", "docs.example.net"}}}}));
    dialogs_now = shown();
    ASSERT_EQ(dialogs_now.size(), before + 4);
    EXPECT_EQ(dialogs_now.back()["title"], kTitleEn);
    EXPECT_EQ(dialogs_now.back()["buttons"], Json({"Run", "Cancel"}));
    EXPECT_EQ(dialogs_now.back()["message"],
              "The Orvenel wants to open this address in your default browser:\n\nhttps://docs.example.net/\n\nOnly "
              "continue if you just asked the Orvenel for this.\nRequest: a4");
    // The record was removed after a1, so a single line here stands for a4; neither a2 nor a3 left
    // an address.
    EXPECT_EQ(opened(1), std::vector<std::string>{"https://docs.example.net/"});

    // Addresses the checks refuse never reach a dialog or the browser.
    const struct {
        std::string url, detail;
    } refused[] = {
        {"http://example.org/", "Nur https-Adressen sind erlaubt"},
        {"https://x.docs.example.net/", "Host nicht freigegeben: x.docs.example.net"},
        {"https://10.0.0.1/", "IP-Adressen sind nicht erlaubt"},
        {"https://user:pw@example.org/", "Adressen mit Zugangsdaten sind nicht erlaubt"},
        {"https://example.org:8443/", "Abweichende Ports sind nicht erlaubt"},
        {"https://evil.example/", "Host nicht freigegeben: evil.example"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(propose({{"id", "r1"}, {"tool", "local_open_url"}, {"args", {{"url", r.url}}}}),
                  outcome("r1", "local_open_url", "failed", r.detail))
            << r.url;
    }
    // No answers are queued for these proposals, so a dialog would also have shown itself by
    // blocking the loop.
    EXPECT_EQ(shown().size(), before + 4);
    EXPECT_EQ(opened(1).size(), 1u);
    // The six proposals share the id r1, so the log must hold six such lines: a refusal before the
    // dialog is recorded too.
    EXPECT_EQ(count_of(program_log(), "local-actions: local_open_url failed request=r1"), std::size(refused));
}

TEST_F(LocalActions, SaveTextFileIntoDownloads) {
    portal();
    const auto before = shown().size();
    const auto target = downloads / "Notizen.md";
    // Saving asks twice: the first line answers the consent dialog, the second is the path chosen
    // in the save dialog.
    answer("Ausführen\n" + target.string() + "\n");
    // " Notizen " loses its spaces and the format "Markdown" adds the ending, giving "Notizen.md".
    // The size in the consent text counts bytes: 7 for "# Hallo", 2 for the line end, 2 for "ä" in
    // UTF-8 and 1 for the last newline make 12.
    EXPECT_EQ(propose({{"id", "s1"},
                       {"tool", "local_save_file"},
                       {"args", {{"file_name", " Notizen "}, {"format", "Markdown"}, {"content", "# Hallo\r\nä\n"}}}}),
              outcome("s1", "local_save_file", "approved", "Notizen.md"));
    // The "\r\n" and the lone "\n" both survive, so line ends are not unified on the way to the
    // disk.
    EXPECT_EQ(slurp(target), "# Hallo\r\nä\n");
    auto d = shown();
    ASSERT_EQ(d.size(), before + 2);
    EXPECT_EQ(d[before]["message"],
              "Der Orvenel möchte eine Datei auf diesem Rechner speichern:\n\nNotizen.md (Markdown-Datei, 12 Byte)\n\n"
              "Im nächsten Schritt wählen Sie den Speicherort selbst.\n\nNur fortfahren, wenn Sie das gerade im "
              "Orvenel angefordert haben.\nAnfrage: s1");
    // The entry after the consent is the save dialog, which suggests the completed name in the
    // Downloads folder and belongs to the portal window.
    const Json& save = d[before + 1];
    EXPECT_EQ(save["kind"], "save");
    EXPECT_EQ(save["name"], "Notizen.md");
    EXPECT_EQ(save["folder"], downloads.string());
    EXPECT_EQ(save["filters"], Json::parse(R"([{"name":"Markdown-Datei","accepts":["a.md"]}])"));
    EXPECT_EQ(save["parent"], "app-dorv");
    EXPECT_EQ(save["modal"], true);
    EXPECT_EQ(save["title"], nullptr);

    // A name the person did not see is never replaced; links and folders are
    // never written through; a cancelled save dialog is a refusal.
    std::ofstream(downloads / "Bericht.txt") << "alt";
    // Lies outside Downloads and is reached through the link below, so a write that followed the
    // link would change this text.
    const auto outside = home->path() / "outside.txt";
    std::ofstream(outside) << "unberührt";
    fs::create_symlink(outside, downloads / "link.txt");
    fs::create_directories(downloads / "Ordner.txt");
    // Four pairs for s2 to s5: each consents first, then picks the name without ending, the link,
    // the folder, or cancels the save dialog.
    answer("Ausführen\n" + (downloads / "Bericht").string() + "\nAusführen\n" + (downloads / "link.txt").string() +
           "\nAusführen\n" + (downloads / "Ordner.txt").string() + "\nAusführen\ncancel\n");
    // The same arguments serve the four proposals, so the different outcomes come from the chosen
    // path alone.
    const Json args = {{"file_name", "Bericht"}, {"format", "txt"}, {"content", "neu"}};
    // The person picked "Bericht" and the program completes it to "Bericht.txt", which exists. The
    // dialog could not have asked about replacing that name, so the action stops with "target
    // exists".
    EXPECT_EQ(propose({{"id", "s2"}, {"tool", "local_save_file"}, {"args", args}}),
              outcome("s2", "local_save_file", "failed", "target exists"));
    // Here the full name "link.txt" was picked, so no ending is added and the attempt fails when
    // the file is to be written; s4 ends the same way on a folder.
    EXPECT_EQ(propose({{"id", "s3"}, {"tool", "local_save_file"}, {"args", args}}),
              outcome("s3", "local_save_file", "failed", "write failed"));
    EXPECT_EQ(propose({{"id", "s4"}, {"tool", "local_save_file"}, {"args", args}}),
              outcome("s4", "local_save_file", "failed", "write failed"));
    EXPECT_EQ(propose({{"id", "s5"}, {"tool", "local_save_file"}, {"args", args}}),
              outcome("s5", "local_save_file", "denied", nullptr));
    EXPECT_EQ(slurp(downloads / "Bericht.txt"), "alt");
    EXPECT_EQ(slurp(outside), "unberührt");
    // The link must still be a link: replacing it with a regular file would leave the outside text
    // intact and yet destroy what was there.
    EXPECT_TRUE(fs::is_symlink(downloads / "link.txt"));
    EXPECT_TRUE(fs::is_empty(downloads / "Ordner.txt"));

    // Checks before any dialog.
    const auto dialogs_before = shown().size();
    // The name is refused for its path part, and the detail repeats it so that the page can say
    // what was wrong.
    EXPECT_EQ(propose({{"id", "s6"}, {"tool", "local_save_file"},
                       {"args", {{"file_name", "../x"}, {"format", "txt"}, {"content", ""}}}}),
              outcome("s6", "local_save_file", "failed", "ungueltiger Dateiname: ../x"));
    EXPECT_EQ(propose({{"id", "s7"}, {"tool", "local_save_file"},
                       {"args", {{"file_name", "x"}, {"format", "json"}, {"content", ""}}}}),
              outcome("s7", "local_save_file", "failed", "Format nicht erlaubt: json"));
    // No answers were queued for s6 and s7, and the count confirms that nobody was asked.
    EXPECT_EQ(shown().size(), dialogs_before);
}

TEST_F(LocalActions, OpenFileThePersonPicks) {
    portal();
    const auto docs = home->path() / "docs";
    fs::create_directories(docs);
    // The upper-case ending shows that the type check ignores case.
    std::ofstream(docs / "Bericht.PDF") << "%PDF-1.4\n";
    std::ofstream(docs / "tool.exe") << "MZ";
    // The link carries an allowed ending but leads to a program file, so a check of the chosen
    // name alone would let it through.
    fs::create_symlink(docs / "tool.exe", docs / "notes.pdf");
    const auto before = shown().size();
    // Three pairs of consent and choice for o1 to o3; "gone.pdf" is not created, so the third
    // choice points to nothing.
    answer("Ausführen\n" + (docs / "Bericht.PDF").string() + "\nAusführen\n" + (docs / "notes.pdf").string() +
           "\nAusführen\n" + (docs / "gone.pdf").string() + "\n");
    // The proposal carries no path, as the person does the choosing. The page learns the file's
    // name and not the folder it lies in.
    EXPECT_EQ(propose({{"id", "o1"}, {"tool", "local_open_file"}}),
              outcome("o1", "local_open_file", "approved", "Bericht.PDF"));
    auto got = opened(1);
    ASSERT_EQ(got.size(), 1u);
    // Searches for the name rather than comparing the whole line, since a handler may be given a
    // plain path or a file address.
    EXPECT_NE(got[0].find("Bericht.PDF"), std::string::npos) << got[0];
    auto d = shown();
    // Guards the access to entries "before" and "before + 1" below.
    ASSERT_GE(d.size(), before + 2);
    EXPECT_EQ(d[before]["message"],
              "Der Orvenel möchte, dass Sie eine Datei auswählen, die dann mit dem Standardprogramm geöffnet "
              "wird.\n\nErlaubte Dateitypen: pdf, txt, md, csv, docx, xlsx, pptx, odt, ods, odp, png, jpg, jpeg, "
              "gif\n\nNur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: o1");
    EXPECT_EQ(d[before + 1]["kind"], "open");
    EXPECT_EQ(d[before + 1]["multiple"], false);
    EXPECT_EQ(d[before + 1]["filters"],
              Json::parse(R"([{"name":"Dokumente","accepts":["a.txt","a.TXT","a.md","a.csv","a.pdf","a.PDF",)"
                          R"("a.docx","a.gif"]}])"));

    // Removes the line left by o1, so that the check at the end sees what o2 and o3 caused.
    fs::remove(record);
    // The ending that counts is that of the link's target, "tool.exe", and not that of
    // "notes.pdf".
    EXPECT_EQ(propose({{"id", "o2"}, {"tool", "local_open_file"}}),
              outcome("o2", "local_open_file", "failed", "file type not allowed"));
    EXPECT_EQ(propose({{"id", "o3"}, {"tool", "local_open_file"}}),
              outcome("o3", "local_open_file", "failed", "file not found"));
    // opened(0) does not wait, so this pause gives a handler started by mistake the time to write
    // its line.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(opened(0).empty());
}

TEST_F(LocalActions, RevealDownloadShowsTheFolder) {
    portal();
    std::ofstream(downloads / "bericht.pdf") << "%PDF-1.4\n";
    // A folder whose name looks like a document, for the case below where the ending fits but the
    // entry is not a regular file.
    fs::create_directories(downloads / "ordner.pdf");
    const auto calls = file_manager->calls().size();
    const auto before = shown().size();
    // One answer is enough: the file is named in the proposal, so there is no file dialog after
    // the consent.
    answer("Ausführen\n");
    EXPECT_EQ(propose({{"id", "v1"}, {"tool", "local_show_download"}, {"args", {{"file_name", " bericht.pdf "}}}}),
              outcome("v1", "local_show_download", "approved", "bericht.pdf"));
    // The call arrives over the bus independently of the page's result, so it is awaited before
    // the last entry is read.
    ASSERT_TRUE(file_manager->wait_calls(calls + 1));
    auto call = file_manager->calls().back();
    EXPECT_EQ(call.method, "ShowItems");
    // The address passed on is that of the folder, so the file manager is not told which file was
    // meant.
    EXPECT_EQ(call.uris, std::vector<std::string>{"file://" + downloads.string()});
    ASSERT_EQ(shown().size(), before + 1);
    EXPECT_EQ(shown().back()["message"],
              "Der Orvenel möchte den Download-Ordner anzeigen, in dem diese Datei liegt:\n\nbericht.pdf\n\nDie Datei "
              "selbst wird nicht geöffnet.\n\nNur fortfahren, wenn Sie das gerade im Orvenel angefordert "
              "haben.\nAnfrage: v1");

    // Names that do not lead to a regular file directly in Downloads never
    // reach the person.
    const struct {
        std::string name, detail;
    } refused[] = {
        {"../opened.txt", "ungueltiger Dateiname: ../opened.txt"},
        {"ordner.pdf", "file not found"},
        {"fehlt.pdf", "file not found"},
        {"con", "ungueltiger Dateiname: con"},
    };
    // The first name points to a location outside Downloads and fails on its form. "con" fails on
    // its form as well, being a reserved device name on Windows, while the other two are well
    // formed and fail when the disk is looked at.
    for (const auto& r : refused) {
        EXPECT_EQ(propose({{"id", "v2"}, {"tool", "local_show_download"}, {"args", {{"file_name", r.name}}}}),
                  outcome("v2", "local_show_download", "failed", r.detail))
            << r.name;
    }
    // One dialog and one file manager call in total, both from v1; the refused names added
    // neither.
    EXPECT_EQ(shown().size(), before + 1);
    EXPECT_EQ(file_manager->calls().size(), calls + 1);
}

TEST_F(LocalActions, OneActionAtATime) {
    portal();
    const auto before = shown().size();
    // No answer yet: the first action waits in its consent dialog.
    run(R"JS(
window.__first = window.__HALVRIN__.core.invoke('plugin:local-actions|open_url',
  {args: {request_id: 'b1', url: 'https://example.org/'}});
done(true);
)JS");
    // The dialog must be on screen before the second action is sent, or the two could arrive in
    // the other order.
    ASSERT_TRUE(eventually([&] { return shown().size() == before + 1; }));
    // The second action fails at once with "busy" under its own request id, without waiting for
    // the first and without a dialog.
    EXPECT_EQ(invoke("plugin:local-actions|reveal_download", {{"args", {{"request_id", "b2"}, {"file_name", "x.pdf"}}}}),
              Json({{"ok", true},
                    {"value", {{"request_id", "b2"}, {"tool", "local_show_download"}, {"status", "failed"},
                               {"detail", "busy"}}}}));
    // Written while the dialog is already open, so the program has to keep looking for answers as
    // long as it waits.
    answer("Abbrechen\n");
    // The promise was kept on window, so a later script in the same document can still collect its
    // result.
    EXPECT_EQ(run("window.__first.then(done, e => done({rejected: e}));"),
              Json({{"request_id", "b1"}, {"tool", "local_open_url"}, {"status", "denied"}, {"detail", nullptr}}));
    // The slot is free again.
    answer("Abbrechen\n");
    // "denied" is the proof here: the action reached its dialog and was refused there, whereas an
    // occupied slot would have given "failed".
    EXPECT_EQ(invoke("plugin:local-actions|open_url", {{"args", {{"request_id", "b3"}, {"url", "https://example.org/"}}}})
                  ["value"]["status"],
              "denied");
    // The action turned away as busy is logged like the one the person refused.
    auto log = program_log();
    EXPECT_NE(log.find("local-actions: local_show_download failed request=b2"), std::string::npos);
    EXPECT_NE(log.find("local-actions: local_open_url denied request=b1"), std::string::npos);
}

TEST_F(LocalActions, BadArgumentsAreRefusedBeforeTheFrame) {
    portal();
    // Taken before the calls, so that the final count shows which of them reached the log.
    const auto lines = count_of(program_log(), "local-actions: ");
    const struct {
        // The command comes without its plugin prefix, which the loop adds; the refusal is
        // compared word for word with the rejected promise's value.
        std::string command;
        Json payload;
        std::string refusal;
    } cases[] = {
        {"open_file", Json::object(),
         "invalid args `args` for command `open_file`: command open_file missing required key args"},
        {"open_file", {{"args", {{"request_id", "r"}, {"path", "/etc/passwd"}}}},
         "invalid args `args` for command `open_file`: unknown field `path`, expected `request_id` or `lang`"},
        {"open_url", {{"args", {{"request_id", 5}, {"url", "https://example.org/"}}}},
         "invalid args `args` for command `open_url`: invalid type: integer `5`, expected a string"},
        {"save_text_file", {{"args", {{"request_id", "r"}, {"file_name", "a"}, {"format", "txt"}}}},
         "invalid args `args` for command `save_text_file`: missing field `content`"},
        {"reveal_download", {{"args", nullptr}},
         "invalid args `args` for command `reveal_download`: invalid type: null, expected struct RevealDownloadArgs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invoke("plugin:local-actions|" + c.command, c.payload), Json({{"ok", false}, {"value", c.refusal}}))
            << c.command;
    }
    // Only the failure is checked for a command that does not exist, not the text that goes with
    // it.
    EXPECT_EQ(invoke("plugin:local-actions|format_disk", Json::object())["ok"], false);
    // A bad request id is an audited outcome, not a refusal.
    EXPECT_EQ(invoke("plugin:local-actions|open_file", {{"args", {{"request_id", "a b"}}}}),
              Json({{"ok", true},
                    {"value", {{"request_id", "-"}, {"tool", "local_open_file"}, {"status", "failed"},
                               {"detail", "ungueltige Anfrage-ID"}}}}));
    // Exactly one new line: the five malformed calls and the unknown command add none, the invalid
    // request id adds one.
    EXPECT_EQ(count_of(program_log(), "local-actions: "), lines + 1);
    // The unusable id "a b" is replaced by "-" in the answer and in the log, so the caller's text
    // does not reach the log line.
    EXPECT_NE(program_log().find("local-actions: local_open_file failed request=-"), std::string::npos);
}

TEST_F(LocalActions, OtherFramesPagesAndWindowsAreRefused) {
    portal();
    // The refusal names the command, so this value fits the status call; another command has its
    // own text.
    const Json refused = {{"ok", false}, {"value", "Command plugin:local-actions|status not allowed by ACL"}};
    // A frame of another origin inside the portal window: no bridge, no call.
    run(R"JS(
const f = document.createElement('iframe');
f.src = 'https://other.example.org/frame.html';
f.addEventListener('load', () => done(true), {once: true});
document.body.appendChild(f);
)JS");
    ASSERT_TRUE(driver->switch_to_frame(0).ok());
    // value_or turns a driver error into null, which differs from true, so an error cannot pass as
    // success.
    EXPECT_EQ(driver->execute("return typeof window.HalvrinDesktop === 'undefined'").value_or(Json()), true);
    // The frame can make native calls, so the refusal comes from the program and does not rest on
    // the missing bridge alone.
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object()), refused);
    EXPECT_EQ(invoke("plugin:local-actions|open_url",
                     {{"args", {{"request_id", "f1"}, {"url", "https://example.org/"}}}})["value"],
              "Command plugin:local-actions|open_url not allowed by ACL");
    // Back to the top document, so that what follows does not run inside the frame.
    ASSERT_TRUE(driver->switch_to_frame(nullptr).ok());

    // The app's own page and a remote page in the main window.
    to_main();
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object()), refused);
    // The same address as the portal, but in the main window: the grant depends on the window as
    // well as on the origin.
    ASSERT_TRUE(driver->navigate(kPortal + "/").ok());
    // Waits for the new document and its native call object, which invoke() needs.
    ASSERT_TRUE(eventually([] {
        auto r = driver->execute("return document.readyState === 'complete' && !!window.__HALVRIN__");
        return r.ok() && *r == true;
    }));
    EXPECT_EQ(driver->execute("return typeof window.HalvrinDesktop === 'undefined'").value_or(Json()), true);
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object()), refused);

    // Another app window on the deployment's domain.
    open_app_window("example.org", "mail");
    EXPECT_EQ(driver->execute("return typeof window.HalvrinDesktop === 'undefined'").value_or(Json()), true);
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object()), refused);
    // Leaves the session on the main window with its own page.
    to_main();
}


TEST_F(LocalActions, ThePersonClicksRunInTheConsentDialog) {
    portal();
    const auto before = shown().size();
    // No scripted answer: the dialog waits until the test clicks its button
    // on the display.
    run(R"JS(
window.__clicked = HalvrinDesktop.localActions.run({id: 'c1', tool: 'local_open_url', args: {url: 'https://example.org/klick'}});
done(true);
)JS");
    // The button's position is known once the dialog has been described, so the entry is awaited
    // before it is read.
    ASSERT_TRUE(eventually([&] { return shown().size() == before + 1; }));
    const Json at = shown().back()["confirm_at"];
    ASSERT_EQ(at.size(), 2u) << shown().back().dump();
    // A click the toolkit was not ready for yet is tried again, as a person
    // would; the dialog is gone after the first that lands.
    Json settled;
    // The result starts as null, becomes the text "waiting" after a click without effect, and is
    // an object once the action has ended, which stops the loop.
    for (int attempt = 0; attempt < 5 && !settled.is_object(); ++attempt) {
        ASSERT_TRUE(click_at(at[0].get<int>(), at[1].get<int>()));
        // The race gives up after 5 seconds without touching the action itself, so the next round
        // can wait for the same promise again.
        settled = run("Promise.race([window.__clicked, new Promise(r => setTimeout(() => r('waiting'), 5000))]).then(done);");
    }
    EXPECT_EQ(settled, outcome("c1", "local_open_url", "approved", "example.org"));
    EXPECT_EQ(opened(1), std::vector<std::string>{"https://example.org/klick"});
}

TEST_F(LocalActions, OnlyThePortalOriginOfTheDeploymentIsGranted) {
    portal();
    // A page asking for the portal window on a base domain of its choosing
    // gets no grant for that origin.
    to_main();
    // The command reports success although no grant is given, so the log is where the decision can
    // be seen.
    EXPECT_EQ(invoke("open_app_window", {{"baseDomain", "evil.example"}, {"host", "dorv"}, {"title", "Portal"}}),
              Json({{"ok", true}, {"value", nullptr}}));
    // The log line may be written after the command has answered, so it is awaited.
    EXPECT_TRUE(eventually([] {
        return program_log().find("local-actions: Portalfenster ohne Freigabe: Basisdomain evil.example") !=
               std::string::npos;
    }));
    portal();
    // Waits for the exact address, which keeps the previous document from passing as the new one.
    // Addresses must be given as the browser reports them, with "/" after the host, or the
    // comparison would run into the time limit.
    auto visit = [](const std::string& url) {
        EXPECT_TRUE(driver->navigate(url).ok());
        EXPECT_TRUE(eventually([&] {
            auto r = driver->execute("return document.readyState === 'complete' && location.href === arguments[0]",
                                     Json::array({url}));
            return r.ok() && *r == true;
        })) << url;
    };
    // The portal window sent to that origin: the marker is there, the bridge
    // is not, and the grant does not follow the window.
    visit("https://dorv.evil.example/");
    // The marker still names the real portal, which the page can compare with its own origin. The
    // script needs HalvrinDesktop itself to exist; a missing object would throw and turn the
    // result into null.
    EXPECT_EQ(driver->execute("return [window.__HALVRIN_LOCAL_ACTIONS_ORIGIN__, typeof HalvrinDesktop.localActions]")
                  .value_or(Json()),
              Json({kPortal, "undefined"}));
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object()),
              Json({{"ok", false}, {"value", "Command plugin:local-actions|status not allowed by ACL"}}));
    // Back on the portal's origin the bridge is there again.
    visit(kPortal + "/");
    // Waits for the bridge in the reloaded page before the last call is made.
    portal();
    EXPECT_EQ(invoke("plugin:local-actions|status", Json::object())["ok"], true);
}

}  // namespace
}  // namespace halvrin::app
