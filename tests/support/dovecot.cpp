/*
 * Runs a private Dovecot for the tests, with its own generated configuration, and gives tests the
 * means to add users, tokens and messages to it. The constructor picks ports, writes the
 * configuration, starts the server and returns only after an IMAP greeting; the destructor stops
 * it and normally deletes its folder. A small HTTP endpoint on its own thread answers the server's
 * token checks from a map that tests change under a lock. Certificate sign-ins are looked up in a
 * user file that grows while the server runs. Mailboxes are filled through doveadm, run as a child
 * process, or by writing Maildir files directly.
 */
#include "dovecot.hpp"

#include "fixture_util.hpp"
#include "temp_dir.hpp"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Handed to posix_spawnp so that the started programs inherit this process's environment.
extern char** environ;

namespace halvrin::test {
namespace {

// Aborts the whole test program instead of throwing, so no destructor runs and the server folder
// stays on disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dovecot fixture: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The loopback endpoint Dovecot asks about each XOAUTH2 token:
// GET /tokeninfo?access_token=<token> -> {"email":…,"scope":"mail","active":true}
// or 401 for a token it does not know.
class TokenEndpoint {
public:
    // Port 0 lets the system choose a free port, which port() then reads back from the bound
    // acceptor. The thread starts last, when the lock and the map it uses are already constructed
    // and the pending accept gives run() work to wait for.
    TokenEndpoint() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread must be joined before the members go, since its handlers use the acceptor, the
    // lock and the map.
    ~TokenEndpoint() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Called from test threads while the endpoint's own thread looks tokens up, hence the lock.
    // Allowing a known token again replaces its address.
    void allow(const std::string& token, const std::string& email) {
        std::lock_guard lock(mu_);
        tokens_[token] = email;
    }
    void revoke(const std::string& token) {
        std::lock_guard lock(mu_);
        tokens_.erase(token);
    }

private:
    // One connection, serving one request. Each pending handler holds a shared pointer to it, so
    // it lives until the last handler is done and then closes its socket by being destroyed.
    struct Conn : std::enable_shared_from_this<Conn> {
        explicit Conn(asio::ip::tcp::socket s, TokenEndpoint* o) : socket(std::move(s)), owner(o) {}
        asio::ip::tcp::socket socket;
        TokenEndpoint* owner;
        // Members, not locals: the asynchronous read and write refer to these strings after the
        // call that started them has returned.
        std::string in, out;
        void start() {
            auto self = shared_from_this();
            asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                   [self](std::error_code ec, std::size_t) {
                                       if (!ec) self->answer();
                                   });
        }
        void answer() {
            // "GET /tokeninfo?access_token=TOKEN HTTP/1.1"
            std::string target;
            // The target is what lies between the first two spaces; with no second space it runs
            // to the end of the input.
            if (auto sp = in.find(' '); sp != std::string::npos) {
                auto sp2 = in.find(' ', sp + 1);
                target = in.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
            }
            std::string token;
            // 13 is the length of "access_token=". For "/tokeninfo?access_token=abc" the match is
            // at 11, so the token starts at 24 and is "abc". It is compared as sent, with no
            // percent-decoding.
            if (auto at = target.find("access_token="); at != std::string::npos) token = target.substr(at + 13);
            if (auto amp = token.find('&'); amp != std::string::npos) token.resize(amp);
            std::optional<std::string> email;
            {
                // Held only for the lookup; the address is copied out, so a revoke during the
                // write cannot affect this answer.
                std::lock_guard lock(owner->mu_);
                if (auto it = owner->tokens_.find(token); it != owner->tokens_.end()) email = it->second;
            }
            std::string body, status;
            if (email) {
                status = "200 OK";
                body = R"({"email":")" + *email + R"(","scope":"mail","active":true})";
            } else {
                status = "401 Unauthorized";
                body = R"({"error":"invalid_token","active":false})";
            }
            // Content-Length counts the body alone. "Connection: close" matches the shutdown after
            // the write: a further check needs a new connection.
            out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(out), [self](std::error_code, std::size_t) {
                std::error_code ignored;
                self->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            });
        }
    };
    void accept() {
        // Each accept queues the next one, which also keeps run() from returning for lack of work.
        // An accept error ends the chain, and no more connections are taken.
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            std::make_shared<Conn>(std::move(s), this)->start();
            accept();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    // Token to e-mail address; several tokens may name the same address.
    std::map<std::string, std::string> tokens_;
};

// Does nothing unless the tests run as root, because only root may give files away. The owner has
// to match mail_uid in the configuration, or the mail processes could not write there.
void chown_to_mail(const std::filesystem::path& p) {
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam("mail");
    if (!pw) die("no user mail");
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("chown " + p.string());
}

}  // namespace

// Runs a program to its end, feeding it the input and collecting both outputs. argv needs at least
// the program name, which is looked up in PATH.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        die("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0, 1 and 2 lose the close-on-exec flag, while the original pipe ends close
    // at exec. The child therefore holds no write end of its own stdin and can see end of file
    // there.
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent now closes the child's ends as well: while it still held a write end, the reads
    // below would never report end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    // No child exists, so there is nothing to wait for; exit_code keeps the value ProcessResult
    // starts with.
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "cannot start " + argv[0];
        return result;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input the child gets end of file at once. -1 marks the descriptor as closed for the
    // tests below.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    // Goes on until both outputs have ended, so output still in the pipes after the child exits is
    // kept. Unsent input alone does not keep it going.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        // The positions are worked out anew each round because closed descriptors are left out; -1
        // means not polled. With stdout ended and input still to send, stderr is at 0, stdin at 1
        // and n is 2.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { out_i = n; fds[n++] = {out_pipe[0], POLLIN, 0}; }
        if (err_open) { err_i = n; fds[n++] = {err_pipe[0], POLLIN, 0}; }
        if (in_fd >= 0) { in_i = n; fds[n++] = {in_fd, POLLOUT, 0}; }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
        // Any event counts, not just POLLOUT: when the reader is gone poll reports an error, and
        // the write then fails and ends the input.
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // SIGPIPE is ignored by now, so writing to a child that has stopped reading returns an
            // error instead of killing the tests. Closing the pipe is what tells the child its
            // input is complete.
            if (w < 0 || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        if (out_i >= 0 && fds[out_i].revents) {
            ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
            // A hang-up also wakes poll; the read then gives the remaining data first and 0
            // afterwards, which closes this stream.
            if (r > 0) result.out.append(buf, static_cast<std::size_t>(r)); else out_open = false;
        }
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t r = ::read(err_pipe[0], buf, sizeof buf);
            if (r > 0) result.err.append(buf, static_cast<std::size_t>(r)); else err_open = false;
        }
    }
    // Still open when the child ended both outputs without taking all its input.
    if (in_fd >= 0) ::close(in_fd);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives 128 plus its number, as shells do: signal 9 becomes 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

struct Dovecot::Impl {
    DovecotOptions options;
    std::filesystem::path dir;
    std::filesystem::path config;
    std::filesystem::path passwd_file;
    std::uint16_t imap_port = 0, imap_plain_port = 0, submission_port = 0, submissions_port = 0;
    // Listens as soon as Impl exists, so its port is known when oauth2.conf is written. It is
    // destroyed after the destructor's body has stopped the server.
    TokenEndpoint tokens;
    pid_t pid = -1;
    // Guards appending to passwd_file; the token map has its own lock.
    std::mutex mu;
    std::atomic<unsigned> user_counter{0};
};

Dovecot::Dovecot(DovecotOptions options) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.options = std::move(options);
    // Login and mail processes run unprivileged and must reach their files.
    d.dir = make_server_dir("halvrin-dovecot");
    std::filesystem::create_directories(d.dir / "mail");
    chown_to_mail(d.dir / "mail");
    d.passwd_file = d.dir / "users.external";
    write_file(d.passwd_file, "");
    // Dovecot appends the token to this URL, so it has to end in "access_token=". The attribute
    // and scope below it must agree with the JSON that TokenEndpoint sends.
    write_file(d.dir / "oauth2.conf", "tokeninfo_url = http://127.0.0.1:" + std::to_string(d.tokens.port()) +
                                          "/tokeninfo?access_token=\n"
                                          "username_attribute = email\n"
                                          "scope = mail\n");

    d.imap_port = free_port();
    d.imap_plain_port = free_port();
    if (d.options.submission) {
        d.submission_port = free_port();
        d.submissions_port = free_port();
    }
    const std::string dir = d.dir.string();
    std::string conf;
    conf += "base_dir = " + dir + "/run\n";
    conf += "state_dir = " + dir + "/state\n";
    conf += "log_path = " + dir + "/dovecot.log\n";
    conf += "info_log_path = " + dir + "/dovecot.log\n";
    conf += "listen = 127.0.0.1\n";
    conf += std::string("protocols = imap") + (d.options.submission ? " submission" : "") + "\n";
    conf += "ssl = yes\n";
    // The "<" makes Dovecot take the value from the named file instead of using the path as the
    // value.
    conf += "ssl_cert = <" + dir + "/server.crt\n";
    conf += "ssl_key = <" + dir + "/server.key\n";
    conf += "ssl_ca = <" + dir + "/ca.crt\n";
    conf += "ssl_min_protocol = TLSv1.2\n";
    // Together these settings let EXTERNAL work: the client certificate is checked against ssl_ca,
    // without asking for a revocation list, and its common name becomes the user name.
    conf += "ssl_verify_client_cert = yes\n";
    conf += "ssl_require_crl = no\n";
    conf += "ssl_cert_username_field = commonName\n";
    conf += "auth_ssl_username_from_cert = yes\n";
    conf += "auth_mechanisms = xoauth2 oauthbearer external\n";
    conf += "auth_failure_delay = 0\n";
    conf += "default_login_user = dovenull\n";
    // Mail belongs to the system account "mail", whose low ids Dovecot would refuse under its
    // default minimum.
    conf += "mail_uid = mail\nmail_gid = mail\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n";
    // %u is the full address; maildir() and write_maildir_messages() build the same path and must
    // change with it.
    conf += "mail_location = maildir:" + dir + "/mail/%u/Maildir\n";
    conf += "hostname = localhost\n";
    // Each passdb is limited to its mechanisms: tokens are checked by the endpoint, certificates
    // by the user file. A user known to one is not thereby known to the other.
    conf += "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + dir + "/oauth2.conf\n}\n";
    conf += "passdb {\n  driver = passwd-file\n  mechanisms = external\n  args = " + d.passwd_file.string() + "\n}\n";
    // allow_all_users skips the check that a user exists, so doveadm can work on any address, even
    // one that has only a token.
    conf += "userdb {\n  driver = static\n  args = uid=mail gid=mail home=" + dir + "/mail/%u allow_all_users=yes\n}\n";
    conf += "namespace inbox {\n  inbox = yes\n  separator = /\n"
            "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = subscribe\n  }\n"
            "  mailbox Sent {\n    special_use = \\Sent\n    auto = subscribe\n  }\n"
            "  mailbox Trash {\n    special_use = \\Trash\n    auto = subscribe\n  }\n"
            "  mailbox Junk {\n    special_use = \\Junk\n    auto = subscribe\n  }\n"
            "  mailbox Archive {\n    special_use = \\Archive\n    auto = subscribe\n  }\n}\n";
    conf += "protocol imap {\n  mail_max_userip_connections = " + std::to_string(d.options.imap_connections_per_user) + "\n";
    if (d.options.imap_capability) conf += "  imap_capability = " + *d.options.imap_capability + "\n";
    conf += "}\n";
    conf += "service imap-login {\n"
            "  inet_listener imap {\n    address = 127.0.0.1\n    port = " + std::to_string(d.imap_plain_port) + "\n  }\n"
            "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(d.imap_port) +
            "\n    ssl = yes\n  }\n}\n";
    if (d.options.submission) {
        conf += "submission_relay_host = " + d.options.relay_host + "\n";
        conf += "submission_relay_port = " + std::to_string(d.options.relay_port) + "\n";
        conf += "submission_relay_trusted = yes\n";
        conf += "service submission-login {\n"
                "  inet_listener submission {\n    address = 127.0.0.1\n    port = " +
                std::to_string(d.submission_port) + "\n  }\n"
                "  inet_listener submissions {\n    address = 127.0.0.1\n    port = " +
                std::to_string(d.submissions_port) + "\n    ssl = yes\n  }\n}\n";
    }
    // Failed logins in negative tests must not be delayed.
    conf += "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    // HALVRIN_DOVECOT_DEBUG=1 makes the instance log its authentication steps.
    if (const char* dbg = std::getenv("HALVRIN_DOVECOT_DEBUG"); dbg && *dbg == '1') {
        conf += "auth_verbose = yes\nauth_debug = yes\nmail_debug = yes\n";
    }
    // Comes last, so that a plain setting given here overrides the same one above.
    conf += d.options.extra_config;
    d.config = d.dir / "dovecot.conf";
    write_file(d.config, conf);

    const std::string config = d.config.string();
    // -F keeps Dovecot in the foreground, so the spawned pid stays that of the master process, the
    // one the destructor stops.
    std::vector<std::string> argv = {"dovecot", "-F", "-c", config};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out_log = dir + "/master.out";
    // The order matters: stdout is opened first, then stderr is made a copy of it. Complaints from
    // before Dovecot opens its own log land here and are shown if it exits at start.
    posix_spawn_file_actions_addopen(&fa, 1, out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&d.pid, "dovecot", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start dovecot");

    // The plain port is asked, as a greeting there needs no TLS handshake.
    switch (wait_for_imap_greeting(d.pid, d.imap_plain_port)) {
    case ServerStart::up:
        break;
    case ServerStart::exited:
        d.pid = -1;
        die("dovecot exited at start:\n" + read_file(out_log) + read_file(d.dir / "dovecot.log"));
    case ServerStart::silent:
        die("dovecot gave no greeting:\n" + read_file(d.dir / "dovecot.log"));
    }
}

Dovecot::~Dovecot() {
    auto& d = *impl_;
    // The server goes first, since it still writes to the folder that is removed below.
    stop_server(d.pid, false);
    // HALVRIN_DOVECOT_KEEP=1 keeps the folder (configuration, log) for a look.
    if (const char* keep = std::getenv("HALVRIN_DOVECOT_KEEP"); keep && *keep == '1') {
        std::fprintf(stderr, "dovecot fixture: kept %s\n", d.dir.c_str());
        return;
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(d.dir, ec);
}

Dovecot& Dovecot::shared() {
    // Stopped by the destructor at exit, after the tests ran.
    static Dovecot instance;
    return instance;
}

std::uint16_t Dovecot::imap_port() const { return impl_->imap_port; }
std::uint16_t Dovecot::imap_plain_port() const { return impl_->imap_plain_port; }
std::uint16_t Dovecot::submission_port() const { return impl_->submission_port; }
std::uint16_t Dovecot::submissions_port() const { return impl_->submissions_port; }
const std::filesystem::path& Dovecot::dir() const { return impl_->dir; }
const std::filesystem::path& Dovecot::config_file() const { return impl_->config; }
std::string Dovecot::log_text() const { return read_file(impl_->dir / "dovecot.log"); }

// Counts over the whole log since the server started, so a test should compare the number before
// and after. The closing ">" ends the address, and the needle names no protocol, so sign-ins of
// every service logging this text count.
std::size_t Dovecot::logins(const std::string& email) const {
    const std::string log = log_text();
    const std::string needle = "Login: user=<" + email + ">";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

DovecotUser Dovecot::make_user(std::string_view prefix) {
    auto& d = *impl_;
    // The counter alone makes addresses from one instance differ, also when threads call at once.
    // The first user with prefix "user" is "user-1-", a random part and "@example.test".
    return add_user(std::string(prefix) + "-" + std::to_string(++d.user_counter) + "-" + random_hex(3) + "@example.test");
}

// Registers the address for both ways in: a token for the endpoint and a line in the user file for
// certificates. The running server picks up the changed file without a restart.
DovecotUser Dovecot::add_user(const std::string& email) {
    auto& d = *impl_;
    DovecotUser u;
    u.email = email;
    u.token = add_token(u.email);
    {
        // The stream is destroyed before the lock, so the line is flushed and complete before
        // another thread appends or the caller signs in.
        std::lock_guard lock(d.mu);
        // Seven colons before the extra fields: with six EXTERNAL fails.
        std::ofstream f(d.passwd_file, std::ios::app);
        f << u.email << ":::::::nopassword=y\n";
    }
    return u;
}

// Earlier tokens of the address stay valid until each is revoked.
std::string Dovecot::add_token(const std::string& email) {
    std::string token = "tok-" + random_hex(16);
    impl_->tokens.allow(token, email);
    return token;
}

// The next check of this token gets 401; certificate sign-in and the address's other tokens are
// not affected.
void Dovecot::revoke_token(const std::string& token) { impl_->tokens.revoke(token); }

TestCa::Issued Dovecot::client_cert(const std::string& email) const { return TestCa::shared().client(email); }

// A non-zero exit marks the current test as failed but does not stop it; whatever was printed is
// still returned.
std::string Dovecot::doveadm(const std::vector<std::string>& args, std::string_view input) {
    std::vector<std::string> argv = {"doveadm", "-c", impl_->config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, input);
    if (r.exit_code != 0) {
        std::string cmd;
        for (const auto& a : args) cmd += a + " ";
        ADD_FAILURE() << "doveadm " << cmd << "exited with " << r.exit_code << ": " << r.err;
    }
    return r.out;
}

std::uint32_t Dovecot::save_message(const std::string& email, const std::string& mailbox, std::string_view raw) {
    doveadm({"save", "-u", email, "-m", mailbox}, raw);
    // The newest message of the mailbox is the one just saved.
    auto out = doveadm({"-f", "flow", "fetch", "-u", email, "uid", "mailbox", mailbox, "all"});
    // The output has a "uid=" word per message in ascending order, so the last one wins: "uid=1
    // uid=2" gives 2. With none the result is 0, which is never a valid UID. Nothing else may
    // deliver to the mailbox between the save and the fetch.
    std::uint32_t last = 0;
    std::istringstream s(out);
    std::string word;
    while (s >> word) {
        if (word.rfind("uid=", 0) == 0) last = static_cast<std::uint32_t>(std::stoul(word.substr(4)));
    }
    return last;
}

std::filesystem::path Dovecot::maildir(const std::string& email) const {
    return impl_->dir / "mail" / email / "Maildir";
}

// Bypasses the server to fill INBOX with many messages quickly, without a doveadm process for
// each.
void Dovecot::write_maildir_messages(const std::string& email, std::size_t n, std::string (*make)(std::size_t)) {
    const auto home = impl_->dir / "mail" / email;
    const auto root = maildir(email);
    // Parents come before children, so each new level is handed to the mail user in turn; one left
    // to root would keep Dovecot from writing its index files.
    for (const auto& p : {home, root, root / "cur", root / "new", root / "tmp"}) {
        std::filesystem::create_directories(p);
        chown_to_mail(p);
    }
    const auto stamp = static_cast<long long>(std::time(nullptr));
    for (std::size_t i = 0; i < n; ++i) {
        // i tells the files of one call apart, the stamp those of different calls. The part after
        // ":2," lists the flags, so the messages start with none, that is, unread.
        auto name = std::to_string(stamp) + ".M" + std::to_string(i) + "P1.halvrin:2,";
        write_file(root / "cur" / name, make(i));
    }
}

}  // namespace halvrin::test
