/*
 * Runs a private Cyrus IMAP server for tests, with its own folder, ports, password database and
 * configuration, and sets up users, folders and messages on it. The constructor writes the
 * configuration, forks the master, waits for its greeting and creates the shared folders; the
 * destructor stops the processes and removes the folder. Clients sign in with a certificate on the
 * TLS port, while the fixture works through short administrator connections on the plain port,
 * acting for itself or for a given user. A failed setup step aborts the process; refusals in run()
 * and the save calls become test failures.
 */
#include "cyrus.hpp"

#include "dovecot.hpp"
#include "fixture_util.hpp"
#include "temp_dir.hpp"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace halvrin::test {
namespace {

// Both the addresses from make_user() and the server's default domain. The two must agree, since
// folders, telemetry and process files are looked up by the local part alone.
constexpr const char* kDomain = "example.test";
// Used as the realm of the administrator's password entry and as the server's name. The
// administrator signs in without naming a realm, so a difference between the two would make the
// password lookup fail.
constexpr const char* kRealm = "halvrin-test";
constexpr const char* kColleague = "kollege";
constexpr const char* kCyrusBin = "/usr/lib/cyrus/bin";

// For failures after which no test could go on. stderr is flushed by hand because abort() need not
// do it.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "cyrus fixture: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Three bytes make four characters, and a rest of one or two bytes is padded: "Man" gives "TWFu",
// "Ma" gives "TWE=" and "M" gives "TQ==". For "M" (77) the top six bits are 19, 'T', and the last
// two, shifted up, are 16, 'Q'. The casts to unsigned char keep bytes above 127 from spreading
// their sign into the other bits.
std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// The local part of an address: the user's name inside Cyrus's default
// domain.
std::string local_part(const std::string& email) { return email.substr(0, email.find('@')); }

// The cyrus user (and the mail group) when the tests run as root; none
// otherwise: then Cyrus runs as the tests' own user.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    bool change = false;
};

RunAs run_as() {
    RunAs r;
    if (::geteuid() != 0) return r;
    struct passwd* pw = ::getpwnam("cyrus");
    if (!pw) die("no user cyrus (package cyrus-common)");
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
    r.change = true;
    return r;
}

// Does nothing unless the tests run as root. lchown() changes a symbolic link itself and not the
// file it points to.
void hand_over(const std::filesystem::path& root, const RunAs& who) {
    if (!who.change) return;
    if (::chown(root.c_str(), who.uid, who.gid) != 0) die("chown " + root.string());
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (::lchown(e.path().c_str(), who.uid, who.gid) != 0) die("chown " + e.path().string());
    }
}

// One administrator connection on the plain port, acting for a user (SASL
// PLAIN with an authorization id) or for itself.
class AdminConn {
public:
    AdminConn(std::uint16_t port, const std::string& password, const std::string& for_user) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A hung server fails the test instead of stopping it.
        timeval tv{30, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        read_line();  // greeting
        // PLAIN carries the user to act for, the user signing in and the password, separated by
        // NUL bytes. An empty for_user leaves the administrator acting as itself. The NULs are
        // added as single characters because inside a string literal they would end it.
        const std::string plain = for_user + '\0' + "admin" + '\0' + password;
        const auto r = command("AUTHENTICATE PLAIN " + base64(plain));
        if (!ok(r)) die("administrator sign-in refused: " + r.back());
    }

    // The response lines up to the completion (its last element), literals
    // inline after their line.
    std::vector<std::string> command(const std::string& line, std::string_view literal = {}, bool with_literal = false) {
        const std::string tag = "F" + std::to_string(++tags_);
        // The plain literal form: the server must answer "+" before the bytes may follow. Any
        // other answer means that it refused the command, and that line is then the whole result.
        if (with_literal) {
            write(tag + " " + line + " {" + std::to_string(literal.size()) + "}\r\n");
            const auto go = read_line();
            if (!go.starts_with("+")) return {go};
            write(std::string(literal) + "\r\n");
        } else {
            write(tag + " " + line + "\r\n");
        }
        return until_completion(tag);
    }

    // One APPEND of many messages (MULTIAPPEND), each a non-synchronising
    // literal (LITERAL+): one round trip for all of them.
    std::vector<std::string> append_all(const std::string& mailbox_arg, const std::vector<std::string>& messages) {
        const std::string tag = "F" + std::to_string(++tags_);
        std::string out = tag + " APPEND " + mailbox_arg;
        // The plus in "{5+}" tells the server that the bytes follow at once. Two messages of 5 and
        // 7 bytes go out as one command: {5+}, line end, 5 bytes, {7+}, line end, 7 bytes, line
        // end.
        for (const auto& m : messages) out += " {" + std::to_string(m.size()) + "+}\r\n" + m;
        write(out + "\r\n");
        return until_completion(tag);
    }

    // Looks at the word after the tag in the last line: "F3 OK Completed" passes, "F3 NO" does
    // not. The empty line left by a lost connection has no space and so fails too.
    static bool ok(const std::vector<std::string>& r) {
        if (r.empty()) return false;
        const auto sp = r.back().find(' ');
        return sp != std::string::npos && r.back().compare(sp + 1, 2, "OK") == 0;
    }

private:
    void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // The responses up to the completion of `tag` (or up to the end of the
    // connection, an empty last line).
    std::vector<std::string> until_completion(const std::string& tag) {
        std::vector<std::string> lines;
        for (;;) {
            auto l = read_response();
            // The space after the tag matters: without it "F1" would also match a line of "F12".
            const bool done = l.starts_with(tag + " ");
            lines.push_back(std::move(l));
            if (done || lines.back().empty()) return lines;
        }
    }

    // Returns one line without its CRLF, or an empty string once the connection fails.
    // read_until() may take in more than the line; the surplus stays in buf_ for the next read.
    std::string read_line() {
        asio::error_code ec;
        const auto n = asio::read_until(socket_, asio::dynamic_buffer(buf_), "\r\n", ec);
        if (ec) return {};
        std::string line = buf_.substr(0, n - 2);
        buf_.erase(0, n);
        return line;
    }

    // A line with the literals it announces and the lines after them.
    std::string read_response() {
        // A line ending in "{5}" announces 5 raw bytes, after which the line goes on. "* 1 FETCH
        // (BODY[] {5}", "hello" and ")" come back as one string with a newline before "hello", and
        // callers split at that first newline. The loop runs again because the continued line may
        // announce another literal.
        std::string out = read_line();
        for (;;) {
            if (out.empty() || out.back() != '}') return out;
            const auto open = out.rfind('{');
            if (open == std::string::npos) return out;
            const auto n = std::stoul(out.substr(open + 1, out.size() - open - 2));
            asio::error_code ec;
            // Part of the literal, or all of it, may already be in buf_ from an earlier read, so
            // just the missing bytes are asked for.
            if (buf_.size() < n) asio::read(socket_, asio::dynamic_buffer(buf_), asio::transfer_exactly(n - buf_.size()), ec);
            if (ec) return out;
            out += "\n" + buf_.substr(0, n);
            buf_.erase(0, n);
            out += read_line();
        }
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string buf_;
    unsigned tags_ = 0;
};

// An IMAP quoted string: quotes and backslashes inside the name get a backslash, so a"b becomes
// "a\"b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Reads the digits right after the key and stops at the first other character: "UIDVALIDITY 17)"
// gives 17. Zero also stands for a key that isn't there.
std::uint32_t number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 10));
}

}  // namespace

struct Cyrus::Impl {
    Layout layout = Layout::debian;
    std::filesystem::path dir;
    std::filesystem::path config;
    // Clients under test use imap_port, which speaks TLS from the start; the fixture's own
    // connections use admin_port, which is plain.
    std::uint16_t imap_port = 0, admin_port = 0;
    std::string password;
    RunAs who;
    // Positive while there is a server to stop; the destructor checks this.
    pid_t pid = -1;
    std::mutex mu;
    // Atomic, so calls of make_user() on several threads still get different numbers.
    std::atomic<unsigned> user_counter{0};

    // Must match the unixhierarchysep setting that the constructor writes for the layout.
    char sep() const { return layout == Layout::debian ? '.' : '/'; }
    // The administrator's name of a user's folder (the internal namespace).
    std::string admin_name(const std::string& local, std::string_view folder = {}) const {
        // For "kollege" and "Sent" this gives "user.kollege.Sent" in the Debian layout and
        // "user/kollege/Sent" in the other; without a folder it names the user's inbox.
        std::string out = "user" + std::string(1, sep()) + local;
        if (!folder.empty()) out += sep() + std::string(folder);
        return out;
    }
    // The administrator's commands, on one connection, each of which must
    // succeed.
    void admin(const std::vector<std::string>& commands) {
        AdminConn c(admin_port, password, "");
        for (const auto& command : commands) {
            const auto r = c.command(command);
            if (!AdminConn::ok(r)) die("administrator command " + command + " refused: " + (r.empty() ? "" : r.back()));
        }
    }
    // For folders added after hand_over() has run: made by root, they would be closed to the
    // server's writes. Just the last level changes owner, so the parents should exist already.
    void make_dir(const std::filesystem::path& p) const {
        std::filesystem::create_directories(p);
        if (who.change && ::chown(p.c_str(), who.uid, who.gid) != 0) die("chown " + p.string());
    }
};

// A non-empty HALVRIN_CYRUS_ROOT replaces the default root; the path below it is the same in both
// cases.
std::filesystem::path Cyrus::imapd_dir() {
    std::filesystem::path root = "/var/cache/halvrin-dorv/cyrus-imapd";
    if (const char* dir = std::getenv("HALVRIN_CYRUS_ROOT"); dir && *dir) root = dir;
    return root / "usr/lib/cyrus/bin";
}

// The programs come from two places: imapd from the unpacked tree, master from the installed
// package. Both are needed.
bool Cyrus::available() {
    return std::filesystem::exists(imapd_dir() / "imapd") && std::filesystem::exists(std::string(kCyrusBin) + "/master");
}

Cyrus::Cyrus(Layout layout) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.layout = layout;
    if (!available()) die("no Cyrus IMAP here: run scripts/install-deps (it unpacks imapd into " + imapd_dir().string() + ")");
    d.who = run_as();
    d.dir = make_server_dir("halvrin-cyrus");
    for (const char* sub : {"conf/db", "conf/proc", "conf/lock", "conf/log", "conf/msg", "conf/quota", "conf/user",
                            "conf/socket", "conf/sieve", "conf/sync", "conf/ptclient", "spool", "socket"}) {
        std::filesystem::create_directories(d.dir / sub);
    }
    // Chosen before the files are written, since the service list has to name fixed ports.
    d.imap_port = free_port();
    d.admin_port = free_port();
    d.password = random_hex(16);

    // The administrator's password in a SASL database of this instance.
    const auto sasldb = d.dir / "sasldb2";
    // With -p the tool reads the password from its input instead of asking for it, and -c creates
    // the entry.
    const auto added = run_process({"saslpasswd2", "-p", "-c", "-f", sasldb.string(), "-u", kRealm, "admin"}, d.password);
    if (added.exit_code != 0) die("saslpasswd2 failed: " + added.err);

    const std::string dir = d.dir.string();
    const std::string bin = imapd_dir().string();
    std::string conf;
    conf += "configdirectory: " + dir + "/conf\n";
    conf += "defaultpartition: default\npartition-default: " + dir + "/spool\n";
    conf += "proc_path: " + dir + "/conf/proc\nmboxname_lockpath: " + dir + "/conf/lock\n";
    conf += "idlesocket: " + dir + "/socket/idle\nnotifysocket: " + dir + "/socket/notify\n";
    conf += "lmtpsocket: " + dir + "/socket/lmtp\n";
    // The two layouts differ in these two settings only.
    conf += layout == Layout::debian ? "altnamespace: no\nunixhierarchysep: no\n"
                                     : "altnamespace: yes\nunixhierarchysep: yes\n";
    // Users are addresses of one domain, stored without it.
    conf += std::string("virtdomains: userid\ndefaultdomain: ") + kDomain + "\n";
    conf += std::string("servername: ") + kRealm + "\n";
    // The administrator's port has no TLS, so password sign-in must be allowed without it.
    conf += "admins: admin\nallowplaintext: yes\n";
    conf += "sasl_pwcheck_method: auxprop\nsasl_auxprop_plugin: sasldb\n";
    conf += "sasl_sasldb_path: " + sasldb.string() + "\n";
    // EXTERNAL takes the identity from the client's certificate and serves the users; PLAIN serves
    // the administrator's connections.
    conf += "sasl_mech_list: EXTERNAL PLAIN\n";
    conf += "tls_server_cert: " + dir + "/server.crt\ntls_server_key: " + dir + "/server.key\n";
    conf += "tls_client_ca_file: " + dir + "/ca.crt\ntls_client_certs: optional\n";
    // A deleted folder goes at once: kept as DELETED.<name>.<time> it would
    // block a second deletion of the same name within one second.
    conf += "delete_mode: immediate\n";
    conf += "syslog_prefix: halvrin-cyrus\n";
    d.config = d.dir / "imapd.conf";
    write_file(d.config, conf);

    const std::string cfg = d.config.string();
    std::string services;
    services += "SERVICES {\n";
    services += "  imap cmd=\"" + bin + "/imapd -C " + cfg + "\" listen=\"127.0.0.1:" + std::to_string(d.admin_port) +
                "\" prefork=0\n";
    // The service name ends up in the telemetry file names, and logins() counts the files starting
    // with "imaps-", so renaming this service would break the count. One process is started ahead
    // for the first client.
    services += "  imaps cmd=\"" + bin + "/imapd -s -C " + cfg + "\" listen=\"127.0.0.1:" +
                std::to_string(d.imap_port) + "\" prefork=1\n";
    services += "}\nDAEMON {\n  idled cmd=\"" + bin + "/idled -C " + cfg + "\"\n}\n";
    write_file(d.dir / "cyrus.conf", services);
    // Comes after the last file is written and before the fork: what root creates later keeps root
    // as owner unless it is handed over separately, as make_dir() and set_shutdown_message() do.
    hand_over(d.dir, d.who);

    // Started by hand (fork, then the unprivileged user, then exec): Cyrus
    // will not run as root.
    const std::string master = std::string(kCyrusBin) + "/master";
    const std::string master_conf = (d.dir / "cyrus.conf").string();
    const std::string pidfile = dir + "/master.pid";
    const std::string log = dir + "/master.log";
    // Built before the fork: in a process with several threads the child should not allocate
    // memory between fork() and exec. args points into these strings and ends with the null that
    // execv() needs.
    std::vector<std::string> argv = {master, "-C", cfg, "-M", master_conf, "-p", pidfile, "-D", "-L", log};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const RunAs who = d.who;
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    // The child leads a process group of its own, so the destructor can signal the master and its
    // services through the negative pid.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The order counts: after setuid() the process no longer has the right to change its
        // groups. _exit() leaves without running the exit handlers copied from the parent. Status
        // 126 means the change of user failed, 127 that the program could not be started.
        if (who.change && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) _exit(126);
        ::execv(args[0], args.data());
        _exit(127);
    }
    d.pid = pid;

    // The plain port is used because its greeting can be read without a TLS handshake.
    switch (wait_for_imap_greeting(d.pid, d.admin_port)) {
    case ServerStart::up:
        break;
    case ServerStart::exited:
        d.pid = -1;
        die("cyrus master exited at start:\n" + read_file(log));
    case ServerStart::silent:
        die("cyrus gave no greeting:\n" + read_file(log));
    }

    // The colleague, and the shared folders, that every user can see and
    // write to.
    const std::string c = std::string(kColleague);
    // The administrator's names of the folders that others() lists as a user sees them, in the
    // same order; a change here needs the same change there.
    std::vector<std::string> visible = {d.admin_name(c, "Trash"), d.admin_name(c, "Sent"), "Trash", "Sent",
                                        "Abteilung" + std::string(1, d.sep()) + "Papierkorb"};
    // The colleague's own folder comes first because Trash and Sent lie below it.
    std::vector<std::string> setup = {"CREATE " + quoted(d.admin_name(c))};
    for (const auto& name : visible) {
        setup.push_back("CREATE " + quoted(name));
        setup.push_back("SETACL " + quoted(name) + " anyone lrswipkxtecd");
    }
    d.admin(setup);
}

Cyrus::~Cyrus() {
    auto& d = *impl_;
    if (d.pid > 0) {
        // The master ends its services and idled, then itself; anything of
        // its process group still around after it (a service it lost) goes.
        stop_server(d.pid, true);
        ::kill(-d.pid, SIGKILL);
    }
    // HALVRIN_CYRUS_KEEP=1 keeps the folder (configuration, telemetry).
    if (const char* keep = std::getenv("HALVRIN_CYRUS_KEEP"); keep && *keep == '1') {
        std::fprintf(stderr, "cyrus fixture: kept %s\n", d.dir.c_str());
        return;
    }
    // The error code form keeps a file that can't be removed from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(d.dir, ec);
}

// Each layout's server starts on the first call that asks for it, so a run that uses one layout
// starts one server. The tests share it and keep apart by making their own users.
Cyrus& Cyrus::shared(Layout layout) {
    // Stopped by their destructors at exit, after the tests ran.
    if (layout == Layout::debian) {
        static Cyrus debian(Layout::debian);
        return debian;
    }
    static Cyrus own(Layout::cyrus);
    return own;
}

Cyrus::Layout Cyrus::layout() const { return impl_->layout; }
std::uint16_t Cyrus::imap_port() const { return impl_->imap_port; }
const std::filesystem::path& Cyrus::dir() const { return impl_->dir; }

// Turns a personal folder's name into the one the client sees: "Drafts" is "INBOX.Drafts" in the
// Debian layout, where personal folders lie below the inbox, and stays "Drafts" in the other.
std::string Cyrus::own(std::string_view name) const {
    return impl_->layout == Layout::debian ? "INBOX." + std::string(name) : std::string(name);
}

std::vector<std::string> Cyrus::others() const {
    const std::string c = kColleague;
    if (impl_->layout == Layout::debian) {
        return {"user." + c + ".Trash", "user." + c + ".Sent", "Trash", "Sent", "Abteilung.Papierkorb"};
    }
    return {"Other Users/" + c + "/Trash", "Other Users/" + c + "/Sent", "Shared Folders/Trash", "Shared Folders/Sent",
            "Shared Folders/Abteilung/Papierkorb"};
}

Cyrus::User Cyrus::make_user(std::string_view prefix) {
    auto& d = *impl_;
    User u;
    // With the prefix "sync" the first user is "sync-1-", some random hex digits and
    // "@example.test". The counter separates the users of one server, the random part those of
    // different servers and runs.
    u.email = std::string(prefix) + "-" + std::to_string(++d.user_counter) + "-" + random_hex(3) + "@" + kDomain;
    const std::string local = local_part(u.email);
    // The telemetry folder first: the sign-ins are counted from it.
    d.make_dir(d.dir / "conf" / "log" / local);
    // The user needs no separate registration: creating the top folder brings the mailbox into
    // being, and the subfolders follow it.
    std::vector<std::string> create = {"CREATE " + quoted(d.admin_name(local))};
    for (const char* folder : {"Sent", "Drafts", "Trash"}) create.push_back("CREATE " + quoted(d.admin_name(local, folder)));
    d.admin(create);

    u.account.id = "acc-" + u.email;
    u.account.email = u.email;
    u.account.imap_host = host();
    u.account.imap_port = imap_port();
    u.account.auth_method = mail::AuthMethod::client_cert;
    u.account.server_ca_pem = ca_pem();
    // Issued for the user's address, which is the identity the server takes from it at sign-in.
    const auto cert = TestCa::shared().client(u.email);
    u.secrets.cert_pem = cert.cert_pem;
    u.secrets.key_pem = cert.key_pem;
    return u;
}

// Acts as the user, so folder names are the user's and not the administrator's. A refused SELECT
// ends the call, while a refused command is recorded and the next ones still run. The result holds
// the responses to the last command alone.
std::vector<std::string> Cyrus::run(const User& user, const std::vector<std::string>& commands,
                                    const std::string& mailbox) {
    AdminConn c(impl_->admin_port, impl_->password, user.email);
    std::vector<std::string> r;
    if (!mailbox.empty()) {
        r = c.command("SELECT " + quoted(mailbox));
        if (!AdminConn::ok(r)) {
            ADD_FAILURE() << "cyrus: SELECT " << mailbox << ": " << (r.empty() ? "no answer" : r.back());
            return r;
        }
    }
    for (const auto& command : commands) {
        r = c.command(command);
        if (!AdminConn::ok(r)) ADD_FAILURE() << "cyrus: " << command << ": " << (r.empty() ? "no answer" : r.back());
    }
    return r;
}

void Cyrus::create_folder(const User& user, const std::string& name) { run(user, {"CREATE " + quoted(name)}); }

std::uint32_t Cyrus::rebuild(const User& user, const std::string& mailbox) {
    // Everything read (flags and bytes, in UID order), the folder deleted and
    // made anew, everything stored again: UIDs from 1 on, as before when the
    // folder had no gaps.
    AdminConn c(impl_->admin_port, impl_->password, user.email);
    std::vector<std::pair<std::string, std::string>> kept;  // flags, raw
    // EXAMINE opens the folder read-only and BODY.PEEK reads without setting \Seen, so the flags
    // saved are those the messages had.
    if (!AdminConn::ok(c.command("EXAMINE " + quoted(mailbox)))) ADD_FAILURE() << "cyrus: EXAMINE " << mailbox;
    const auto before = c.command("STATUS " + quoted(mailbox) + " (UIDVALIDITY)");
    for (const auto& l : c.command("UID FETCH 1:* (FLAGS BODY.PEEK[])")) {
        const auto nl = l.find('\n');
        // Message responses start with "* " and carry a literal, hence a newline; other status
        // lines and the completion are passed over.
        if (!l.starts_with("* ") || nl == std::string::npos) continue;
        const auto head = l.substr(0, nl);
        std::string flags;
        if (const auto f = head.find("FLAGS ("); f != std::string::npos) {
            // "FLAGS (" is 7 characters long, so the text between it and the closing parenthesis
            // is taken: "FLAGS (\Seen \Recent)" gives "\Seen \Recent", and "\Seen" after the next
            // step.
            flags = head.substr(f + 7, head.find(')', f) - f - 7);
            std::string clean;
            std::istringstream words(flags);
            for (std::string w; words >> w;) {
                // The server alone sets \Recent; a client may not store it, so the APPEND below
                // must not name it.
                if (w == "\\Recent") continue;
                clean += (clean.empty() ? "" : " ") + w;
            }
            flags = clean;
        }
        // Cut to the announced length, which drops the closing parenthesis that follows the
        // message.
        kept.emplace_back(flags, l.substr(nl + 1, number_after(head, "{")));
    }
    // Leaves the folder, so that it is not open in this session when it is deleted.
    c.command("UNSELECT");
    for (const char* verb : {"DELETE ", "CREATE "}) {
        const auto r = c.command(verb + quoted(mailbox));
        if (!AdminConn::ok(r)) ADD_FAILURE() << "cyrus: " << verb << mailbox << ": " << r.back();
    }
    for (const auto& [flags, raw] : kept) {
        const auto r = c.command("APPEND " + quoted(mailbox) + " (" + flags + ")", raw, true);
        if (!AdminConn::ok(r)) ADD_FAILURE() << "cyrus: APPEND " << mailbox << ": " << r.back();
    }
    const auto after = c.command("STATUS " + quoted(mailbox) + " (UIDVALIDITY)");
    const auto validity = number_after(after.front(), "UIDVALIDITY ");
    // The same value would tell a client that its stored UIDs still hold, and the test would not
    // see a rebuilt folder.
    EXPECT_NE(validity, number_after(before.front(), "UIDVALIDITY "));
    return validity;
}

void Cyrus::save_messages(const User& user, const std::string& mailbox, std::size_t n,
                          std::string (*make)(std::size_t)) {
    AdminConn c(impl_->admin_port, impl_->password, user.email);
    constexpr std::size_t kPerCommand = 200;
    // For 450 messages this sends batches of 200, 200 and 50. make() gets the index over all
    // batches, and the first refused batch ends the call.
    for (std::size_t i = 0; i < n; i += kPerCommand) {
        std::vector<std::string> batch;
        for (std::size_t j = i; j < std::min(n, i + kPerCommand); ++j) batch.push_back(make(j));
        const auto r = c.append_all(quoted(mailbox), batch);
        if (!AdminConn::ok(r)) {
            ADD_FAILURE() << "cyrus: APPEND " << mailbox << ": " << (r.empty() ? "no answer" : r.back());
            return;
        }
    }
}

// Returns the new message's UID, or 0 when the server refuses the message or its answer names no
// UID.
std::uint32_t Cyrus::save_message(const User& user, const std::string& mailbox, std::string_view raw,
                                  std::string_view flags) {
    AdminConn c(impl_->admin_port, impl_->password, user.email);
    std::string line = "APPEND " + quoted(mailbox);
    if (!flags.empty()) line += " (" + std::string(flags) + ")";
    const auto r = c.command(line, raw, true);
    if (!AdminConn::ok(r)) {
        ADD_FAILURE() << "cyrus: APPEND to " << mailbox << ": " << (r.empty() ? "no answer" : r.back());
        return 0;
    }
    const auto& done = r.back();
    const auto at = done.find("[APPENDUID ");
    if (at == std::string::npos) return 0;
    // "[APPENDUID " is 11 characters long and is followed by the folder's UIDVALIDITY and then the
    // UID, so "[APPENDUID 1700 5]" gives 5.
    const auto uid_at = done.find(' ', at + 11);
    return static_cast<std::uint32_t>(std::strtoul(done.c_str() + uid_at + 1, nullptr, 10));
}

std::vector<std::uint32_t> Cyrus::uids(const User& user, const std::string& mailbox) {
    std::vector<std::uint32_t> out;
    for (const auto& l : run(user, {"UID SEARCH ALL"}, mailbox)) {
        if (!l.starts_with("* SEARCH")) continue;
        // "* SEARCH" is 8 characters long: "* SEARCH 1 2 5" gives 1, 2 and 5, and a folder without
        // messages gives none.
        std::istringstream in(l.substr(8));
        std::uint32_t uid = 0;
        while (in >> uid) out.push_back(uid);
    }
    return out;
}

std::vector<std::string> Cyrus::raw_messages(const User& user, const std::string& mailbox) {
    std::vector<std::string> out;
    // The order is that of the server's answers. PEEK leaves the messages unread, so a test can
    // look at a folder without changing what the client will see.
    for (const auto& l : run(user, {"UID FETCH 1:* (BODY.PEEK[])"}, mailbox)) {
        const auto nl = l.find('\n');
        if (!l.starts_with("* ") || nl == std::string::npos) continue;
        out.push_back(l.substr(nl + 1, number_after(l.substr(0, nl), "{")));
    }
    return out;
}

// The file stays in force until clear_shutdown_message() removes it, also for the other tests on a
// shared server.
void Cyrus::set_shutdown_message(const std::string& text) {
    const auto p = impl_->dir / "conf" / "msg" / "shutdown";
    write_file(p, text + "\n");
    if (impl_->who.change && ::chown(p.c_str(), impl_->who.uid, impl_->who.gid) != 0) die("chown " + p.string());
}

void Cyrus::clear_shutdown_message() {
    std::error_code ec;
    // A file that is already gone is no error.
    std::filesystem::remove(impl_->dir / "conf" / "msg" / "shutdown", ec);
}

std::size_t Cyrus::logins(const User& user) const {
    // Each session of the user starts its telemetry with a line of dashes
    // and the user's name, in a file of its process named after its service:
    // "imaps-<pid>" for the clients' port (the administrator's sessions for
    // the user come in on the other).
    const std::string local = local_part(user.email);
    // The trailing space keeps a longer name that begins with this one from matching.
    const std::string needle = "---------- " + local + " ";
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(impl_->dir / "conf" / "log" / local, ec)) {
        if (!e.path().filename().string().starts_with("imaps-")) continue;
        const std::string text = read_file(e.path());
        // One process can serve several sessions in turn and write them to the same file, so the
        // headings are counted and not the files.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    }
    return n;
}

void Cyrus::kick(const User& user) {
    // Each running session has a file named after its process in proc/:
    // service, client, user, mailbox, command, tab-separated.
    const std::string local = local_part(user.email);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(impl_->dir / "conf" / "proc", ec)) {
        std::istringstream in(read_file(e.path()));
        std::string service, client, who;
        std::getline(in, service, '\t');
        std::getline(in, client, '\t');
        std::getline(in, who, '\t');
        // Compared without the domain, as the server drops its default domain from user names. A
        // file with fewer fields leaves who empty and doesn't match.
        if (who != local) continue;
        // A file name that isn't a number gives 0, and kill() with 0 would signal the tests' own
        // process group, hence the check below.
        const auto pid = static_cast<pid_t>(std::strtol(e.path().filename().c_str(), nullptr, 10));
        if (pid > 0) ::kill(pid, SIGTERM);
    }
}

}  // namespace halvrin::test
