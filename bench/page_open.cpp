// The mail application's own speed, on the release program driven through
// WebKitWebDriver, each figure next to the same work done by a bare page of
// the same window (bench/page_open/bare.html built into a copy of the
// program: the same core calls, rows written as plain text):
//
//  1. start of the program to the inbox's first rows painted from the cache,
//     against start to the bare page's rows (goal <= 1.3), and the memory of
//     the main and web processes at rest after that (goal <= 1.2);
//  2. a click on a folder of 100,000 cached messages to its first 50 rows
//     painted, against the bare page's same mail_cache_page call (<= 1.3);
//  3. a click on a 1 MB HTML message to it being sanitised and painted,
//     against the bare mail_fetch_message round trip (<= 1.5);
//  4. scrolling the whole 100,000-message list: 95th percentile frame time
//     <= 17 ms, no frame over 50 ms.
//
// It starts its own Dovecot, identity provider and (when the session bus has
// none) gnome-keyring, prints one line per row with its ratio and goal, and
// exits non-zero when a goal is missed. Needs a display and a session bus:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" build/release/bench/bench_page_open [rounds]
#include "support/dovecot.hpp"
#include "support/identity_provider.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace halvrin;
using nlohmann::json;
using namespace std::chrono_literals;

// JSON key under which the driver wraps an element reference, as the WebDriver standard lays down.
// The element's id for later requests is the string stored under it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// Also the count the set-up must report back. The set-up script carries the same number as a
// literal limit, and the printed row names spell it out, so a change here has to be made there
// too.
constexpr std::size_t kMessages = 100000;

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the mean of
// the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and returns 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Wall clock rather than steady clock, because the result is subtracted from a time built on the
// page's performance.timeOrigin, which counts from the same epoch. A steady clock has no zero in
// common with the page.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Status 2 means the benchmark could not run, as against the 1 that main returns for a missed
// goal. It never returns, which lets need() use the value right after its check.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_page_open: %s\n", what.c_str());
    std::exit(2);
}

// Unwraps a result or ends the program with `what` in front of the error text. The value is moved
// out, so results that cannot be copied, such as the driver's owning pointer, pass through too.
template <class T>
T need(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error());
    return std::move(*r);
}
void need(Status s, const char* what) {
    if (!s) die(std::string(what) + ": " + s.error());
}

// The index goes into sender, subject, Message-ID and body, so no two messages are alike. The
// empty line after the headers is what starts the body.
std::string small_message(std::size_t i) {
    return fmt::format("From: Absender {0} <a{0}@example.net>\r\nTo: bench@example.org\r\nSubject: Nachricht {0}\r\n"
                       "Date: Mon, 4 Mar 2024 10:00:00 +0100\r\nMessage-ID: <m{0}@example.net>\r\n\r\nText {0}\r\n",
                       i);
}

// A newsletter of about 1 MB: styled tables, paragraphs, links and images.
std::string big_html_message() {
    // This part is not run through fmt::format, so its CSS braces stay single. Inside the format
    // string below they would have to be doubled.
    std::string html = "<html><head><style>.c{font:14px sans-serif;color:#333}td{padding:4px}</style></head><body>";
    // The size is tested before each append, so the text ends at 1,048,576 bytes or up to one
    // block beyond, plus the closing tags.
    for (int i = 0; html.size() < 1024 * 1024; ++i) {
        html += fmt::format("<table class=\"c\" width=\"100%\"><tr><td><h2>Abschnitt {0}</h2><p>Dies ist der Absatz {0} "
                            "mit <b>fettem</b> und <i>kursivem</i> Text und einem <a href=\"https://example.org/{0}\">Link</a>."
                            "</p><img src=\"https://example.org/{0}.png\" width=\"40\" height=\"40\"></td></tr></table>\n",
                            i);
    }
    html += "</body></html>";
    return "From: Newsletter <news@example.net>\r\nTo: bench@example.org\r\nSubject: Grosser Newsletter\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
}

class Session {
public:
    // The clock is read before start_program, so everything that call does to bring the program up
    // counts towards the start time. The application and the bare page are measured the same way.
    Session(const std::string& binary) {
        t0_ = epoch_ms();
        driver_ = need(test::start_program(binary), "start");
    }
    // Runs before driver_ is destroyed, so the session can still be ended through it. A failure is
    // ignored, since the figures have been taken by then.
    ~Session() { (void)driver_->delete_session(); }
    test::WebDriver& d() { return *driver_; }
    double started() const { return t0_; }

    // The text is put inside "return (…)", so it must be one expression, not statements. Values in
    // `args` reach it as arguments[0] and onwards; a script error ends the benchmark and names the
    // expression.
    json eval(const std::string& expr, json args = json::array()) {
        return need(driver_->execute("return (" + expr + ");", std::move(args)), expr.c_str());
    }
    // The driver adds a callback after the last argument, and the script has to call it to finish.
    // With one argument the callback is arguments[1], with none it is arguments[0].
    json async(const std::string& body, json args = json::array()) {
        return need(driver_->execute_async(body, std::move(args)), body.c_str());
    }
    // Polls until the expression is truthy; the double negation turns a count into a boolean, so a
    // length of 0 keeps waiting and 3 ends it. A failed call counts as "not yet", which covers a
    // page still loading. The 20 ms between polls does not blur the figures, as those are read
    // from the page's own performance entries.
    void until(const std::string& expr, std::chrono::seconds wait = 120s, json args = json::array()) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            auto r = driver_->execute("return !!(" + expr + ");", args);
            if (r && *r == true) return;
            std::this_thread::sleep_for(20ms);
        }
        die("never true: " + expr);
    }
    void click(const std::string& css) {
        auto r = need(driver_->request("POST", "/session/" + driver_->session() + "/element",
                                       {{"using", "css selector"}, {"value", css}}), "find");
        // Without this check a missing element would surface as a JSON type error on the next line
        // instead of naming the selector.
        if (!r.contains(kElementKey)) die("no element " + css);
        need(driver_->request("POST", "/session/" + driver_->session() + "/element/" + r[kElementKey].get<std::string>() + "/click",
                              json::object()), "click");
    }
    // For an element that eval() has returned. There is no check for null here, so the caller
    // first waits until the element is on the page.
    void click_element(const json& element) {
        need(driver_->request("POST", "/session/" + driver_->session() + "/element/" + element[kElementKey].get<std::string>() + "/click",
                              json::object()), "click");
    }
    // Milliseconds since the epoch of a mark the page set.
    double mark_epoch(const std::string& name) {
        // Takes the first entry of that name, so a later repaint cannot move the figure. A
        // timeOrigin of 1,000,400 and a startTime of 250 give 1,000,650; with started() at
        // 1,000,000 the start took 650 ms.
        until("performance.getEntriesByName(arguments[0]).length", 120s, {name});
        return eval("performance.timeOrigin + performance.getEntriesByName(arguments[0])[0].startTime", {name}).get<double>();
    }

private:
    double t0_ = 0;
    std::unique_ptr<test::WebDriver> driver_;
};

// Resident memory of `exe`'s process and of the web processes it started, in MiB.
double resident_mib(const std::string& exe) {
    // The kernel gives VmRSS in kB, so 204800 becomes 200 MiB. A process that has gone in the
    // meantime has no status file and adds 0.
    auto rss = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        return 0.0;
    };
    auto field = [](pid_t pid, int n) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        // The second field of stat is the command name in brackets, which may itself hold spaces
        // and brackets, so counting starts after the last closing one. "123 (a b) S 77 …" gives
        // field 0 = S and field 1 = 77, the parent's pid. For a vanished process the text is
        // empty, the loop does not run and the result is an empty string.
        auto close = s.rfind(')');
        std::vector<std::string> f;
        std::string cur;
        for (std::size_t i = close + 2; i < s.size(); ++i) {
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // field is gathered.
            if (s[i] == ' ') f.push_back(std::move(cur)), cur.clear();
            else cur += s[i];
        }
        return n < static_cast<int>(f.size()) ? f[n] : std::string();
    };
    std::vector<pid_t> all;
    // Names that are not numbers, such as "self", turn into 0 and are left out, which keeps just
    // the process directories.
    if (DIR* d = opendir("/proc")) {
        while (auto* e = readdir(d)) if (std::atoi(e->d_name) > 0) all.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    pid_t main = -1;
    for (pid_t p : all) {
        char buf[4096];
        // readlink writes no terminating zero, so the text is built from the returned length. The
        // kernel reports the resolved path, so `exe` has to be absolute and free of symbolic links
        // to match.
        auto n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == exe) main = p;
    }
    if (main < 0) return 0;
    double total = rss(main);
    for (pid_t p : all) {
        // Keeps direct children of the main process only; web processes of another program on the
        // machine are not counted.
        if (std::atoi(field(p, 1).c_str()) != main) continue;
        std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
        std::string c;
        std::getline(comm, c);
        // The kernel cuts command names to 15 characters, hence the missing last "s".
        if (c.rfind("WebKitWebProces", 0) == 0) total += rss(p);
    }
    return total;
}

// gnome-keyring on the session bus, unless something owns the service.
pid_t keyring() {
    // The shell's status is grep's, so 0 means that the name has an owner. The -1 tells main that
    // there is no daemon of its own to stop.
    if (std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                    "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true") == 0)
        return -1;
    // As the test command starts it: the password on its input, in the background.
    FILE* p = popen("printf halvrin-bench | gnome-keyring-daemon --foreground --unlock --components=secrets "
                    ">/dev/null 2>&1 & echo $!", "r");
    if (!p) die("gnome-keyring-daemon");
    int pid = -1;
    // The daemon's output goes to /dev/null, so the pid echoed by the shell is all that comes
    // through the pipe. As the daemon runs in the background, pclose waits just for the shell.
    if (std::fscanf(p, "%d", &pid) != 1) pid = -1;
    pclose(p);
    // The daemon needs a moment to claim its name on the bus. This gives it 100 tries with 100 ms
    // between them, then returns the pid either way so that main can still stop it.
    for (int i = 0; i < 100; ++i) {
        if (std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true") == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    return pid;
}

struct Row {
    std::string name;
    // `floor` is the bare page's figure and `goal` the largest allowed ours / floor.
    double ours, floor, goal;
    std::string unit;
    bool ratio = true;
};

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number, zero and negative values all give one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) die("needs a display and a session bus (see the head of bench/page_open.cpp)");
    test::TempDir home("halvrin-bench-page-open");
    // A home of its own, as the tests have: the keyring it starts keeps its
    // files there.
    for (const char* sub : {"data", "config", "home", "cache", "run"}) std::filesystem::create_directories(home.path() / sub);
    // The XDG base directory rules want the runtime directory open to its owner alone.
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    // The environment has to be in place before keyring() and the first start_program, since child
    // processes inherit it. All sessions share these directories, which is how the cache filled
    // during set-up is there for the later rounds.
    setenv("HOME", (home.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const pid_t keys = keyring();

    const std::string app = std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv";
    const std::string bare = HALVRIN_BARE_PROGRAM;

    // The mailbox: 100,000 messages in the inbox, a 1 MB newsletter in a folder of its own.
    test::Dovecot dovecot;
    auto user = dovecot.make_user("bench");
    std::fprintf(stderr, "writing %zu messages …\n", kMessages);
    dovecot.write_maildir_messages(user.email, kMessages, &small_message);
    dovecot.doveadm({"mailbox", "create", "-u", user.email, "Newsletter"});
    const auto news_uid = dovecot.save_message(user.email, "Newsletter", big_html_message());
    // Gets a pointer to `dovecot`, which is declared earlier and so is destroyed later.
    test::IdentityProvider idp(&dovecot, user.email, test::HttpsServer::Options{.tls = false});
    const json account = {{"id", "bench-account"}, {"email", user.email}, {"display_name", "Bench"},
                          {"imap_host", "127.0.0.1"}, {"imap_port", dovecot.imap_port()}, {"smtp_host", "127.0.0.1"},
                          {"auth_method", "oauth2"}, {"oauth_issuer", idp.issuer()}, {"oauth_client_id", "halvrin"},
                          {"server_ca_pem", dovecot.ca_pem()}};

    // Set-up through the application's page: sign in (tokens in the
    // keyring), keep the account, bring the whole inbox into the cache.
    {
        // The block closes this session before the rounds begin, so each measured start is that of
        // a new process with the cache already on disk.
        Session s(app);
        need(test::open_page(s.d(), "halvrin://localhost/index.html"), "open");
        auto r = s.async(R"JS(
const [account, done] = arguments;
const call = (n, a) => window.__HALVRIN__.core.invoke(n, a);
(async () => {
  await call('mail_oauth_start', {accountId: account.id, issuer: account.oauth_issuer, clientId: 'halvrin'});
  await call('plugin:store|load', {path: 'mail.json'});
  await call('plugin:store|set', {path: 'mail.json', key: 'accounts', value: [account]});
  await call('plugin:store|set', {path: 'mail.json', key: 'last', value: {accountId: account.id, folder: 'INBOX'}});
  const inbox = await call('mail_sync_folder', {account, folder: 'INBOX', limit: 100000});
  await call('mail_sync_folder', {account, folder: 'Newsletter', limit: 500});
  return inbox.cached;
})().then(done, e => done('error: ' + e));
)JS",
                           {account});
        // A rejected call comes back as an "error: …" string, which is unequal to the number as
        // well, so one test catches both a short sync and a failure, and the message shows which.
        if (r != static_cast<int>(kMessages)) die("set-up: " + r.dump());
    }

    // Start and memory get one sample a round, folder opens three and message opens two: 5, 5, 15
    // and 10 samples with the default five rounds.
    std::vector<double> start_ours, start_bare, mem_ours, mem_bare, open_ours, open_bare, msg_ours, msg_bare;
    json frames;
    std::vector<double> bare_frames;
    // Replaced in the first round by the height of the application's list, before the bare page
    // scrolls with it.
    double list_height = 700;
    // The two programs take turns within each round, so a machine that slows down or warms up
    // during the run affects both sides of a ratio.
    for (int round = 0; round < rounds; ++round) {
        {
            Session s(app);
            start_ours.push_back(s.mark_epoch("halvrin:rows-painted") - s.started());
            // Lets the program settle. The memory reading has to come before the clicks below,
            // which would add the memory of opened folders and messages.
            std::this_thread::sleep_for(3s);
            mem_ours.push_back(resident_mib(app));
            for (int i = 0; i < 3; ++i) {
                s.click(".folder-row[data-folder=\"Newsletter\"] .folder");
                // That folder holds exactly one message, so one visible, loaded row shows that the
                // switch is complete. Only then is the next click on the inbox a real change of
                // folder.
                s.until("document.querySelectorAll('.row:not([hidden]):not(.loading)').length === 1");
                // Entries of earlier passes stay in the page's buffer, so a new one is recognised
                // by the count going up: with 2 before the click, the wait ends at 3. The last
                // entry is then the one just made.
                const auto before = s.eval("performance.getEntriesByName('halvrin:folder-open').length");
                s.click(".folder-row[data-folder=\"INBOX\"] .folder");
                s.until("performance.getEntriesByName('halvrin:folder-open').length > arguments[0]", 60s, {before});
                open_ours.push_back(s.eval("performance.getEntriesByName('halvrin:folder-open').pop().duration").get<double>());
            }
            for (int i = 0; i < 2; ++i) {
                s.click(".folder-row[data-folder=\"Newsletter\"] .folder");
                s.until("document.querySelectorAll('.row:not([hidden]):not(.loading)').length === 1");
                const auto before = s.eval("performance.getEntriesByName('halvrin:message-open').length");
                auto row = s.eval("document.querySelector('.row:not([hidden])')");
                s.click_element(row);
                s.until("performance.getEntriesByName('halvrin:message-open').length > arguments[0]", 120s, {before});
                msg_ours.push_back(s.eval("performance.getEntriesByName('halvrin:message-open').pop().duration").get<double>());
                // Prints when the message was asked for, fetched and rendered, in whole
                // milliseconds since the page began loading. It goes to stderr, apart from the
                // result rows.
                if (std::getenv("HALVRIN_BENCH_DETAIL"))
                    std::fprintf(stderr, "message open: %s\n", s.eval("JSON.stringify(['halvrin:message-asked', 'halvrin:message-fetched', "
                        "'halvrin:message-rendered'].map(n => Math.round(performance.getEntriesByName(n).pop().startTime)))").dump().c_str());
            }
            if (round == 0) {
                s.click(".folder-row[data-folder=\"INBOX\"] .folder");
                s.until("document.querySelectorAll('.row:not([hidden]):not(.loading)').length > 5");
                list_height = s.eval("document.querySelector('.list-scroll').clientHeight").get<double>();
                // In slices of 500 frames, each a script of its own (the
                // driver's script time-out is 60 s).
                frames = json::array();
                for (bool end = false; !end;) {
                    // Each frame moves the list by four times its visible height. `last` starts at
                    // 0 in every slice, so the pause between two slices is not taken for a long
                    // frame. The position stays in the page, so the next slice carries on from it.
                    // A 700 px view of a 5,800,000 px list moves 2,800 px a frame and needs a
                    // little over 2,000 steps, thus five slices. The 1 px margin at the end allows
                    // for a fractional scrollTop.
                    auto part = s.async(R"JS(
const done = arguments[0];
const list = document.querySelector('.list-scroll');
const step = Math.round(list.clientHeight * 4);
const deltas = [];
let last = 0;
function frame(t) {
  if (last) deltas.push(t - last);
  last = t;
  const end = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
  if (end || deltas.length >= 500) return done({deltas, end});
  list.scrollTop += step;
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
)JS");
                    for (const auto& x : part["deltas"]) frames.push_back(x);
                    end = part["end"] == true;
                }
            }
        }
        {
            // Started once the application's session has closed, with the same environment and so
            // the same cache directories.
            Session s(bare);
            start_bare.push_back(s.mark_epoch("halvrin:rows-painted") - s.started());
            std::this_thread::sleep_for(3s);
            mem_bare.push_back(resident_mib(bare));
            for (int i = 0; i < 3; ++i) {
                // A rejected call hands back a string, on which get<double>() throws, so an error
                // cannot slip in as a timing.
                open_bare.push_back(s.async("const [a, f, done] = arguments; window.bareOpen(a, f).then(done, e => done(String(e)));",
                                            {account["id"], "INBOX"}).get<double>());
            }
            if (round == 0) {
                // The floor of the scroll: the same window scrolling a plain
                // list of the same height, in the same steps.
                double top = 0;
                // Here the position travels through `top`: each slice returns where it stopped and
                // the next one starts from there.
                for (bool end = false; !end;) {
                    auto part = s.async("const [n, h, v, from, done] = arguments; window.bareScroll(n, h, v, from, 500).then(done);",
                                        {kMessages, 58, list_height, top});
                    for (const auto& x : part["deltas"]) bare_frames.push_back(x);
                    end = part["end"] == true;
                    top = part["top"].get<double>();
                }
            }
            for (int i = 0; i < 2; ++i) {
                msg_bare.push_back(s.async("const [a, f, u, done] = arguments; window.bareFetch(a, f, u).then(done, e => done(String(e)));",
                                           {account, "Newsletter", news_uid}).get<double>());
            }
        }
    }

    std::vector<double> d = frames.get<std::vector<double>>();
    std::sort(d.begin(), d.end());
    // The index is 0.95 times the count, rounded down: of 2,000 sorted frames it picks d[1900].
    // The clamp keeps it inside the vector.
    const double p95 = d.empty() ? 0 : d[std::min(d.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(d.size())))];
    const double worst = d.empty() ? 0 : d.back();

    const std::vector<Row> rows = {
        {"start to the inbox's rows painted from the cache", median(start_ours), median(start_bare), 1.3, "ms"},
        {"memory at rest after that (main and web processes)", median(mem_ours), median(mem_bare), 1.2, "MiB"},
        {"click to the first 50 rows of a 100,000-message folder", median(open_ours), median(open_bare), 1.3, "ms"},
        {"click to a 1 MB HTML message sanitised and painted", median(msg_ours), median(msg_bare), 1.5, "ms"},
    };
    bool missed = false;
    for (const auto& r : rows) {
        const double ratio = r.floor > 0 ? r.ours / r.floor : 0;
        const bool ok = ratio <= r.goal;
        // Only noted here, so that the remaining rows are still printed before the exit status
        // reports the miss.
        missed = missed || !ok;
        std::printf("%-58s ours %8.1f %s, bare page %8.1f %s, ratio %.2f (goal <= %.2f) %s\n", r.name.c_str(), r.ours,
                    r.unit.c_str(), r.floor, r.unit.c_str(), ratio, r.goal, ok ? "ok" : "MISSED");
    }
    // Without any frames both figures would be 0 and meet their limits, so an empty series is
    // counted as missed.
    const bool scroll_ok = p95 <= 17.0 && worst <= 50.0 && !d.empty();
    missed = missed || !scroll_ok;
    std::printf("%-58s %zu frames: 95th percentile %.1f ms (goal <= 17), longest %.1f ms (goal <= 50) %s\n",
                "scrolling the whole 100,000-message list", d.size(), p95, worst, scroll_ok ? "ok" : "MISSED");
    std::sort(bare_frames.begin(), bare_frames.end());
    if (!bare_frames.empty()) {
        std::printf("%-58s %zu frames: 95th percentile %.1f ms, longest %.1f ms (for comparison, no goal)\n",
                    "the same scroll over a plain list in the bare page", bare_frames.size(),
                    bare_frames[std::min(bare_frames.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(bare_frames.size())))],
                    bare_frames.back());
    }
    std::printf("(medians of %d rounds; start and memory once per round, folder open 3 and message open 2 per round)\n", rounds);
    // The guard matters: keyring() returns -1 when it started nothing, and kill() with -1 signals
    // every process the user may signal.
    if (keys > 0) {
        kill(keys, SIGTERM);
        waitpid(keys, nullptr, 0);
    }
    return missed ? 1 : 0;
}
