/*
 * Connects the device to the mesh by running the tailscale client, either against the system's
 * daemon (full tunnel) or against a userspace tailscaled started here (proxy). Each command
 * measures its time from its arrival and works on the shared State under the manager's lock, which
 * is granted in the order of line_up. vpn_connect sets state.mode, and the later commands use it
 * to choose the socket they talk to. Client runs pass through run_client, which cuts each step to
 * the time left, and run_tailscale masks the key in the failure texts it builds.
 */
#include "device/vpn/vpn.hpp"

#include "core/crypto/random.hpp"
#include "core/hosts/hosts.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/text/text.hpp"
#include "device/portal/portal.hpp"
#include "device/records.hpp"
#include "secrets/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvrin::device::vpn {

namespace fs = std::filesystem;

namespace {

// Copied into a string at once, because a later strerror call may overwrite the buffer.
std::string os_text(int err) { return std::strerror(err); }

// Whole seconds are shortened: 5000 ms gives "5 s", 1500 ms stays "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. An empty `what` matches everywhere and would make the string grow without end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
        s.replace(at, what.size(), with);
    }
}

// stat follows links, so a dangling link counts as absent, and so does a path that may not be
// looked up.
bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Creates the folder and its missing parents, each 0700.
int make_dirs(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    // EEXIST also comes back for a plain file or a link of that name; userspace_state_dir checks
    // afterwards what really is there.
    if (errno == EEXIST) return 0;
    // Only a missing parent is worth a second try. For /a/b/c with just /a present, the first
    // mkdir fails, the recursion makes /a/b, and c is then made below it. The parent tests end the
    // recursion at the root or at a relative path's first part.
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return errno;
    if (int err = make_dirs(dir.parent_path()); err != 0) return err;
    // EEXIST is accepted again, as another process may have made the folder in the meantime.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    return errno;
}

// The key as the client gets it: "file:<path>" of a 0600 file in the state
// folder while the run lasts, or the key itself when the client takes it
// no other way.
class AuthKeyArgument {
public:
    AuthKeyArgument() = default;
    // Not copyable: two owners of one file would both unlink it, and the first to go would take it
    // from the other.
    AuthKeyArgument(const AuthKeyArgument&) = delete;
    AuthKeyArgument& operator=(const AuthKeyArgument&) = delete;
    // Removes the key file, so the object must stay alive until the client has finished with it.
    ~AuthKeyArgument() {
        if (file_) ::unlink(file_->c_str());
    }

    // `key_files`: the client's answer from client_takes_key_files. Where
    // the client takes files and the file cannot be made, the key does not
    // go on the command line instead: that is the error.
    static Result<std::unique_ptr<AuthKeyArgument>> make(const MeshEnvironment& env, const std::string& key,
                                                         bool key_files) {
        auto arg = std::make_unique<AuthKeyArgument>();
        arg->value_ = key;
        if (!key_files) {
            log::info(kLogTarget, "Der Mesh-Client nimmt den Pre-Auth-Key nur als Argument");
            return arg;
        }
        auto dir = userspace_state_dir(env);
        if (!dir) return fail(std::move(dir).error());
        // Eight random bytes become 16 hex digits, each byte padded to two (0x0a gives "0a"), so
        // runs do not meet each other's file names.
        auto name = crypto::random_bytes(8);
        if (!name) return fail(std::move(name).error());
        std::string hex;
        for (unsigned char c : *name) hex += fmt::format("{:02x}", c);
        fs::path file = *dir / ("authkey-" + hex);
        // O_EXCL makes the call fail if the name exists, even as a link, so the key goes into a
        // file made here and nowhere else. The mode is 0600 from the start, and O_CLOEXEC keeps
        // the descriptor out of programs started meanwhile.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(os_text(errno));
        // Recorded as soon as the file exists: each failure return below destroys `arg`, and its
        // destructor then unlinks the partly written file.
        arg->file_ = file;
        std::size_t done = 0;
        while (done < key.size()) {
            // write may take less than it was offered: if 40 of 64 bytes went out, the next round
            // offers the remaining 24. An interrupted call is repeated with nothing counted.
            const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first, because close may change errno.
                const int err = errno;
                ::close(fd);
                return fail(os_text(err));
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a write error only at close; ignoring it could hand the client
        // an incomplete key.
        if (::close(fd) != 0) return fail(os_text(errno));
        // From here on the command line carries the path, and the key stays in the file.
        arg->value_ = "file:" + file.string();
        return arg;
    }

    const std::string& value() const { return value_; }

private:
    std::string value_;
    std::optional<fs::path> file_;
};

// The key must be an argument of its own right behind "--authkey", since format_args masks the
// element after that flag; a joined "--authkey=..." would show up in error texts.
std::vector<std::string> up_arguments(const std::string& server_url, const std::string& key_argument) {
    return {"up", "--login-server", server_url, "--authkey", key_argument, "--accept-routes"};
}

fs::path socket_in(const fs::path& dir) { return dir / std::string(kDaemonSocketName); }

// One run of the client program within the command's time, and what a
// time-out of it is called.
struct ClientRun {
    platform::RunOutput output;
    std::string timeout_cause;
};

std::string failure_text(const std::vector<std::string>& args, std::string_view cause) {
    return fmt::format("tailscale {} fehlgeschlagen: {}", format_args(args), cause);
}

// The run, or the whole failure text when the program could not be started
// or the command had no time left for it.
Result<ClientRun> run_client(const MeshEnvironment& env, const std::optional<fs::path>& socket,
                             const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                             const CallTime& time, std::size_t max_output) {
    // The smaller of the step's limit and the command's remaining time. At zero the program is not
    // started at all.
    const auto allowed = time.allow(timeout);
    if (allowed <= std::chrono::milliseconds::zero()) return fail(failure_text(args, time.exhausted_text()));
    const std::string program = tailscale_bin_path(env, kClientProgram).string();
    platform::Command command{program, {}};
    // "--socket" is an option of the client itself, so it must stand before the subcommand.
    // Without a socket the client talks to the system's daemon.
    if (socket) {
        command.args.push_back("--socket");
        command.args.push_back(socket->string());
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    platform::RunLimits limits;
    limits.timeout = allowed;
    limits.max_output = max_output;
    auto run = platform::run_process(command, limits);
    if (!run) return fail(fmt::format("tailscale konnte nicht gestartet werden ({}): {}", program, run.error()));
    // The cause names the limit that applied. A step of 10 s with 3 s left is stopped after 3 s
    // and blames the command's limit; with 10 s or more left, the text is "nach 10 s abgebrochen".
    return ClientRun{std::move(*run),
                     allowed < timeout ? time.exhausted_text() : "nach " + duration_text(timeout) + " abgebrochen"};
}

// Why a finished run counts as failed; none when it succeeded.
std::optional<std::string> failure_cause(const ClientRun& run) {
    const auto& out = run.output;
    // Tested before the exit code, because a run stopped for its time would otherwise be reported
    // by how it ended instead of why.
    if (out.timed_out) return run.timeout_cause;
    if (out.exit_code != 0) {
        // May be empty when the client printed nothing; the returned optional still has a value,
        // so the run counts as failed.
        std::string cause(hosts::trim_white_space(text::make_valid_utf8(out.err)));
        // A negative exit code stands for an end by signal: stderr "x" and signal 9 give "x;
        // beendet durch Signal 9".
        if (out.exit_code < 0) {
            if (!cause.empty()) cause += "; ";
            cause += fmt::format("beendet durch Signal {}", out.signal);
        }
        return cause;
    }
    // Counts as a failure even at exit code 0, since cut-off output could be half a JSON text or
    // half a help page.
    if (out.output_cut) return "Ausgabe zu groß";
    return std::nullopt;
}

// A daemon that ended by itself is reaped and dropped from the slot.
void drop_ended_daemon(VpnManager::State& state) {
    if (!state.daemon || state.daemon->running()) return;
    const int status = state.daemon->wait_status().value_or(0);
    log::warn(kLogTarget, "tailscaled (userspace) ist beendet (Status {}); er wird beim nächsten Verbinden neu gestartet",
              status);
    // start_userspace_daemon spawns a new daemon only when this slot is empty. The wait status has
    // to be read before the reset.
    state.daemon.reset();
}

}  // namespace

// ------------------------------------------------------------ records

std::string_view vpn_mode_name(VpnMode mode) {
    switch (mode) {
        case VpnMode::disconnected: return "disconnected";
        case VpnMode::full_tunnel: return "full-tunnel";
        case VpnMode::proxy: return "proxy";
    }
    // Reached by a value outside the enumerators. The switch has no default label, so compilers
    // can warn when a new mode lacks a case.
    return "disconnected";
}

std::string write_vpn_status(const VpnStatus& s) {
    std::string out;
    json::ObjectWriter(out)
        .open()
        .field("connected", s.connected)
        .field("mode", std::string(vpn_mode_name(s.mode)))
        .field("mesh_ip", s.mesh_ip)
        .field("exit_node", s.exit_node)
        .field("proxy_listen", s.proxy_listen)
        .field("web_proxy_active", s.web_proxy_active)
        .field("managed", s.managed)
        .close();
    return out;
}

// The insertion order is kept and must match the field order of write_vpn_status.
nlohmann::ordered_json to_json(const VpnStatus& s) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["connected"] = s.connected;
    j["mode"] = std::string(vpn_mode_name(s.mode));
    j["mesh_ip"] = opt(s.mesh_ip);
    j["exit_node"] = opt(s.exit_node);
    j["proxy_listen"] = opt(s.proxy_listen);
    j["web_proxy_active"] = s.web_proxy_active;
    j["managed"] = s.managed;
    return j;
}

// A turn given up before acquire must take its number out of the line; left at the front, it would
// block everyone behind it.
VpnManager::Turn::~Turn() {
    if (!used_) manager_.leave(number_);
}

// The place is fixed here and not in acquire, so a caller that does other work in between keeps
// its position. Numbers are drawn and appended under one lock, which keeps the line sorted.
std::shared_ptr<VpnManager::Turn> VpnManager::line_up() {
    std::lock_guard lock(line_mu_);
    const std::uint64_t number = next_number_++;
    line_.push_back(number);
    return std::shared_ptr<Turn>(new Turn(*this, number));
}

bool VpnManager::acquire(Turn& turn, std::optional<Clock::time_point> until) {
    std::unique_lock lock(line_mu_);
    // From here acquire removes the number itself on either outcome, so the destructor must not do
    // it again.
    turn.used_ = true;
    // Two conditions: with 4, 5 and 6 in line, 5 goes ahead once 4 has left the front and the
    // previous holder has released.
    const auto mine = [&] { return !held_ && !line_.empty() && line_.front() == turn.number_; };
    if (until) {
        // The predicate is tested before waiting and once more at the deadline, so a turn that is
        // already due gets the lock even if its time has just run out.
        if (!line_cv_.wait_until(lock, *until, mine)) {
            std::erase(line_, turn.number_);
            // The one behind may be first now.
            line_cv_.notify_all();
            return false;
        }
    } else {
        line_cv_.wait(lock, mine);
    }
    // The predicate guarantees that the front is this turn's own number. held_ then keeps the next
    // one waiting until release.
    line_.pop_front();
    held_ = true;
    return true;
}

void VpnManager::release() {
    std::lock_guard lock(line_mu_);
    held_ = false;
    // Wakes everyone, because waiters differ: a single wake-up could reach one that is not at the
    // front, and the rightful next would sleep on.
    line_cv_.notify_all();
}

void VpnManager::leave(std::uint64_t number) {
    std::lock_guard lock(line_mu_);
    std::erase(line_, number);
    line_cv_.notify_all();
}

// Poisoned or not, the state is there to be read.
VpnMode VpnManager::mode() {
    // Waits without a deadline, so it blocks for as long as another holder is at work. Whoever
    // holds the lock must not call it: held_ would not become false.
    acquire(*line_up(), std::nullopt);
    const VpnMode mode = state_.mode;
    release();
    return mode;
}

std::optional<pid_t> VpnManager::daemon_pid() {
    acquire(*line_up(), std::nullopt);
    const auto pid = state_.daemon ? std::optional<pid_t>(state_.daemon->pid()) : std::nullopt;
    release();
    return pid;
}

// ------------------------------------------------------------ time

std::chrono::milliseconds CallTime::allow(std::chrono::milliseconds step) const {
    // Negative once the deadline has passed, hence the clamp to zero. A 10 s step with 3.2 s left
    // gets 3200 ms; less than a millisecond left is truncated to zero and counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(std::chrono::milliseconds::zero(), std::min(step, left));
}

// Names the whole limit of the command and not the rest that was left for the step.
std::string CallTime::exhausted_text() const {
    return fmt::format("Zeitlimit des VPN-Befehls ({}) erreicht", duration_text(whole_));
}

// ------------------------------------------------------------ the runner

fs::path tailscale_bin_path(const MeshEnvironment& env, std::string_view name) {
    // Search order: the folder from the environment, then "bin" below the resources, then the bare
    // name, which is left to the process start to resolve. A folder that lacks the program is
    // passed over without an error.
    const std::string file(name);
    if (const char* dir = std::getenv(std::string(kProgramDirEnv).c_str()); dir != nullptr && text::is_valid_utf8(dir)) {
        fs::path p = fs::path(dir) / file;
        if (path_exists(p)) return p;
    }
    if (env.resource_dir) {
        fs::path p = *env.resource_dir / "bin" / file;
        if (path_exists(p)) return p;
    }
    return fs::path(file);
}

Result<fs::path> userspace_state_dir(const MeshEnvironment& env) {
    if (!env.local_data_dir) return fail(std::string("kein app_local_data_dir: unbekannt"));
    auto base = env.local_data_dir();
    if (!base) return fail("kein app_local_data_dir: " + base.error());
    // make_dirs also accepts an existing entry of any kind, so the checks below are needed whether
    // or not the folder is new.
    const fs::path dir = *base / std::string(kUserspaceDirName);
    if (int err = make_dirs(dir); err != 0) return fail(os_text(err));

    // The folder holds the daemon's node key and, for a moment, the
    // pre-authorisation key: it must be this user's own directory, closed
    // to everyone else, checked every time.
    struct stat st;
    // lstat does not follow a link, so a link in place of the folder fails the directory test
    // below.
    if (::lstat(dir.c_str(), &st) != 0) return fail(os_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("VPN-Zustandsordner {}: kein Verzeichnis", dir.string()));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("VPN-Zustandsordner {}: gehört einem anderen Benutzer", dir.string()));
    // The mask covers the group and other bits: 0750 & 077 is 050, so the mode is tightened to
    // 0700, while 0700 & 077 is 0 and passes. The owner was checked first, as chmod is meant for
    // the user's own folder.
    if ((st.st_mode & 077) != 0) {
        if (::chmod(dir.c_str(), 0700) != 0) return fail(os_text(errno));
        log::warn(kLogTarget, "VPN-Zustandsordner {}: Zugriff für andere entzogen", dir.string());
    }
    return dir;
}

std::string format_args(const std::vector<std::string>& args) {
    std::string out = "[";
    bool mask_next = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        const std::string_view a = mask_next ? kAuthKeyMask : std::string_view(args[i]);
        // Looks at the real argument and not at the text shown, so the mask hits exactly the
        // element behind the flag: for {"up", "--authkey", "k"} the third one is replaced.
        mask_next = args[i] == "--authkey";
        out += '"';
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and do not fall below 0x20
        // in the control test; they are copied as they are.
        for (unsigned char c : a) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += fmt::format("\\u{{{:x}}}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

// Returns the client's standard output, with invalid UTF-8 repaired, when failure_cause finds
// nothing wrong. Otherwise the error names the arguments and the cause.
Result<std::string> run_tailscale(const MeshEnvironment& env, const std::optional<fs::path>& socket,
                                  const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                  const CallTime& time, std::string_view secret) {
    auto run = run_client(env, socket, args, timeout, time, platform::RunLimits{}.max_output);
    if (!run) return fail(std::move(run).error());
    auto cause = failure_cause(*run);
    if (!cause) return text::make_valid_utf8(run->output.out);
    std::string message = failure_text(args, *cause);
    // format_args masks just the argument; the client may repeat the key in its error output, so
    // the whole message is searched as well.
    replace_all(message, secret, kAuthKeyMask);
    return fail(std::move(message));
}

Result<VpnStatus> parse_tailscale_status(std::string_view output, VpnMode mode, bool managed) {
    auto parsed = parse_json_text(output);
    if (!parsed) return fail(std::move(parsed).error());
    const nlohmann::json& j = *parsed;
    VpnStatus s;
    s.managed = managed;
    // string_member gives none for a missing or non-string value, and an empty optional does not
    // equal "Running", so odd input reads as not connected.
    s.connected = string_member(j, "BackendState") == "Running";
    if (j.is_object()) {
        auto self = j.find("Self");
        if (self != j.end() && self->is_object()) {
            auto ips = self->find("TailscaleIPs");
            if (ips != self->end() && ips->is_array()) {
                // Takes the first entry that is a string and skips others; without one, mesh_ip
                // stays empty.
                for (const auto& ip : *ips) {
                    if (ip.is_string()) {
                        s.mesh_ip = ip.get<std::string>();
                        break;
                    }
                }
            }
        }
        auto exit = j.find("ExitNodeStatus");
        if (exit != j.end()) {
            // A null or absent "ExitNodeStatus" or an empty ID means that no exit node is in use.
            // The ID is tested only; the status reports the constant node name.
            auto id = string_member(*exit, "ID");
            if (id && !id->empty()) {
                s.exit_node = std::string(kWebProxyExitNode);
                s.web_proxy_active = true;
            }
        }
    }
    if (mode == VpnMode::proxy) s.proxy_listen = std::string(kProxyListen);
    // The mode asked about counts only while the client runs: proxy with BackendState "Stopped"
    // gives "disconnected", though proxy_listen has been filled in.
    s.mode = s.connected ? mode : VpnMode::disconnected;
    return s;
}

// The mode is passed in because the client's JSON is not consulted for it; it must fit the socket
// that is queried.
Result<VpnStatus> read_tailscale_status(const MeshEnvironment& env, const std::optional<fs::path>& socket, VpnMode mode,
                                        const CallTime& time) {
    auto out = run_tailscale(env, socket, {"status", "--json"}, env.query_timeout, time);
    if (!out) return fail(std::move(out).error());
    return parse_tailscale_status(*out, mode, is_mesh_managed(env));
}

bool is_mesh_managed(const MeshEnvironment& env) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no client.
    const bool client = fs::is_regular_file(env.managed_client, ec);

    bool joined = false;
    std::ifstream in(env.hosts_file, std::ios::binary);
    if (in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string content = buf.str();
        // A hosts file that is missing, unreadable or not valid UTF-8 yields no marker, and the
        // client file alone decides.
        if (text::is_valid_utf8(content)) {
            std::string_view rest = content;
            while (!joined) {
                const auto lf = rest.find('\n');
                std::string_view line = hosts::trim_white_space(rest.substr(0, lf));
                // Tests the end of the trimmed line, so a carriage return or trailing blanks do
                // not hide the marker. Without a line feed substr takes the rest, so an
                // unterminated last line is tested too.
                joined = line.size() >= kJoinMarker.size() && line.substr(line.size() - kJoinMarker.size()) == kJoinMarker;
                if (lf == std::string_view::npos) break;
                rest.remove_prefix(lf + 1);
            }
        }
    }
    return client || joined;
}

VpnStatus disconnected_status(const MeshEnvironment& env) {
    VpnStatus s;
    s.managed = is_mesh_managed(env);
    return s;
}

Result<bool> client_takes_key_files(VpnManager::State& state, const MeshEnvironment& env, const CallTime& time) {
    const std::string program = tailscale_bin_path(env, kClientProgram).string();
    // Answers are kept per program path, so a client found elsewhere later is asked again.
    // Failures are not stored, and the next command retries.
    if (auto known = state.authkey_file_support.find(program); known != state.authkey_file_support.end())
        return known->second;
    const std::vector<std::string> args{"up", "--help"};
    auto help = run_client(env, std::nullopt, args, env.query_timeout, time, 64 * 1024);
    if (!help) return fail(std::move(help).error());
    const auto& out = help->output;
    // Finding the text is proof enough, even if the exit code is not 0 or the output was cut; both
    // streams are searched, as help may go to either.
    if (!out.timed_out && (out.out + out.err).find("\"file:\"") != std::string::npos) {
        state.authkey_file_support[program] = true;
        return true;
    }
    // Only a help read to its end may say "no": anything less would put
    // the key on a command line that every user can read.
    if (auto cause = failure_cause(*help)) return fail(failure_text(args, *cause));
    state.authkey_file_support[program] = false;
    return false;
}

// Reuses a daemon that is still running and starts one otherwise, then runs "up" and a status
// query against its socket. The caller must hold the manager's lock, since the slot and the cached
// help answer in `state` change here.
Result<VpnStatus> start_userspace_daemon(VpnManager::State& state, const MeshEnvironment& env, const std::string& auth_key,
                                         const std::string& server_url, bool exit_node, const CallTime& time) {
    auto key_files = client_takes_key_files(state, env, time);
    if (!key_files) return fail(std::move(key_files).error());
    auto dir = userspace_state_dir(env);
    if (!dir) return fail(std::move(dir).error());
    const fs::path socket = socket_in(*dir);

    // Must precede the test of the slot, which would otherwise take an ended daemon for a usable
    // one.
    drop_ended_daemon(state);
    bool started_here = false;
    if (!state.daemon) {
        // A daemon started without time left for its "up" would only be
        // stopped again.
        if (time.allow(env.up_timeout) <= std::chrono::milliseconds::zero()) return fail(time.exhausted_text());
        // A socket left by a daemon that died would look ready at once: the
        // new daemon makes its own.
        std::error_code stale;
        // The error is ignored, because a missing socket is the normal case.
        fs::remove(socket, stale);
        const std::string program = tailscale_bin_path(env, kDaemonProgram).string();
        // Userspace networking needs no tunnel device and hence no root rights. Both proxies get
        // the same address, as tailscaled can serve SOCKS5 and HTTP on one port.
        auto child = platform::ChildProcess::spawn(
            {program,
             {"--tun=userspace-networking", "--socks5-server=" + std::string(kProxyListen),
              "--outbound-http-proxy-listen=" + std::string(kProxyListen), "--socket=" + socket.string(),
              "--statedir=" + dir->string()}});
        if (!child) {
            return fail(fmt::format("tailscaled (userspace) konnte nicht gestartet werden ({}): {}", program, child.error()));
        }
        state.daemon.emplace(std::move(*child));
        started_here = true;
        // It is ready once its socket is there; a daemon that never makes
        // one gets the whole wait before `up` tries (and reports) it.
        const auto until = Clock::now() + time.allow(env.daemon_start_wait);
        std::error_code ec;
        // Checks every 20 ms and stops at the socket, at the daemon's end or when the wait is
        // over; the cases are not told apart here.
        while (Clock::now() < until && state.daemon->running() && !fs::exists(socket, ec))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    auto up_and_status = [&]() -> Result<VpnStatus> {
        // Lives until the lambda returns, so a key file is there throughout "up" and is removed on
        // success and failure alike.
        auto key = AuthKeyArgument::make(env, auth_key, *key_files);
        if (!key) return fail(std::move(key).error());
        auto args = up_arguments(server_url, (*key)->value());
        if (exit_node) args.push_back("--exit-node=" + std::string(kWebProxyExitNode));
        // The key itself is passed as the secret even when the argument is a file path, since the
        // client's messages could quote the file's content.
        auto up = run_tailscale(env, socket, args, env.up_timeout, time, auth_key);
        if (!up) return fail(std::move(up).error());
        return read_tailscale_status(env, socket, VpnMode::proxy, time);
    };
    auto status = up_and_status();
    // A daemon left over from an earlier connect is spared, because it may still carry a
    // connection. The slot is emptied before the daemon is told to end.
    if (!status && started_here) {
        // Nothing would ever stop a daemon that no connect succeeded with:
        // disconnect only ends the daemon of proxy mode.
        if (auto daemon = std::exchange(state.daemon, std::nullopt)) daemon->terminate(time.allow(env.daemon_stop_grace));
    }
    return status;
}

// ------------------------------------------------------------ the commands

Result<VpnStatus> vpn_status(VpnManager& manager, const MeshEnvironment& env, Arrival arrival) {
    // Counted from the arrival, so time spent waiting in line comes off the command's limit.
    const CallTime time(arrival.at, env.call_timeout);
    return manager.with_lock<VpnStatus>(arrival.turn, time, [&](VpnManager::State& state) -> Result<VpnStatus> {
        switch (state.mode) {
            // Answered without running the client; just the managed check is made.
            case VpnMode::disconnected: return disconnected_status(env);
            case VpnMode::full_tunnel: return read_tailscale_status(env, std::nullopt, VpnMode::full_tunnel, time);
            case VpnMode::proxy: {
                auto dir = userspace_state_dir(env);
                if (!dir) return fail(std::move(dir).error());
                drop_ended_daemon(state);
                return read_tailscale_status(env, socket_in(*dir), VpnMode::proxy, time);
            }
        }
        return disconnected_status(env);
    });
}

Result<VpnStatus> vpn_connect(VpnManager& manager, const MeshEnvironment& env, bool exit_node, bool prefer_proxy,
                              Arrival arrival) {
    const CallTime time(arrival.at, env.call_timeout);
    // The record is read before the lock: the secret store's lock is never
    // held together with the manager's.
    auto stored = secrets::secret_load(secrets::kDeviceService, kDeviceCertEntry);
    if (!stored) return fail(std::string(kNotEnrolled));
    auto record = parse_json_text(*stored);
    if (!record) return fail(std::move(record).error());
    // An absent value is stored as null, which string_member reads as none, so a record written
    // without a key ends in kNoPreauthKey.
    const auto key = string_member(*record, "headscale_preauth_key");
    if (!key || key->empty()) return fail(std::string(kNoPreauthKey));
    const auto raw_url = string_member(*record, "headscale_server_url");
    if (!raw_url || raw_url->empty()) return fail(std::string(kNoServerUrl));
    // The address is checked before the key goes to it, and slashes at its end are removed.
    auto url = portal::check_service_url(*raw_url, "headscale_server_url");
    if (!url) return fail(std::move(url).error());

    return manager.with_lock<VpnStatus>(arrival.turn, time, [&](VpnManager::State& state) -> Result<VpnStatus> {
        // Both ways run the same client program: when its help cannot say
        // how it takes the key, neither is tried.
        auto key_files = client_takes_key_files(state, env, time);
        if (!key_files) return fail(std::move(key_files).error());
        auto via_proxy = [&]() -> Result<VpnStatus> {
            auto s = start_userspace_daemon(state, env, *key, *url, exit_node, time);
            // Set on success alone, so a failed attempt leaves the mode as it was.
            if (s) state.mode = s->mode;
            return s;
        };
        // On a managed device the full tunnel is not tried: it would run "up --reset" on the
        // system's daemon, which is managed elsewhere.
        if (prefer_proxy || is_mesh_managed(env)) return via_proxy();

        auto full_tunnel = [&]() -> Result<VpnStatus> {
            auto key_arg = AuthKeyArgument::make(env, *key, *key_files);
            if (!key_arg) return fail(std::move(key_arg).error());
            auto args = up_arguments(*url, (*key_arg)->value());
            // "up" refuses to run when the daemon has non-default settings that the command does
            // not mention; "--reset" returns those to their defaults instead.
            args.push_back("--reset");
            if (exit_node) {
                args.push_back("--exit-node=" + std::string(kWebProxyExitNode));
                // With an exit node in use the local network is cut off unless this is given.
                args.push_back("--exit-node-allow-lan-access");
            }
            auto up = run_tailscale(env, std::nullopt, args, env.up_timeout, time, *key);
            if (!up) return fail(std::move(up).error());
            return read_tailscale_status(env, std::nullopt, VpnMode::full_tunnel, time);
        };
        auto tunnel = full_tunnel();
        if (tunnel) {
            state.mode = tunnel->mode;
            return tunnel;
        }
        log::warn(kLogTarget, "Voll-Tunnel fehlgeschlagen, Fallback auf Userspace-Proxy: {}", tunnel.error());
        // Shares the command's time with the first attempt: whatever the full tunnel used up is
        // missing here, and with nothing left the client is not started.
        auto proxy = via_proxy();
        if (proxy) return proxy;
        // Names both causes, since the first would otherwise appear in the log alone.
        return fail(fmt::format("Voll-Tunnel: {}; Proxy-Fallback: {}", tunnel.error(), proxy.error()));
    });
}

Result<VpnStatus> vpn_disconnect(VpnManager& manager, const MeshEnvironment& env, Arrival arrival) {
    const CallTime time(arrival.at, env.call_timeout);
    return manager.with_lock<VpnStatus>(arrival.turn, time, [&](VpnManager::State& state) -> Result<VpnStatus> {
        if (state.mode == VpnMode::full_tunnel) {
            // On a managed device the system's connection is left up, and the manager merely
            // forgets its mode.
            if (!is_mesh_managed(env)) (void)run_tailscale(env, std::nullopt, {"down"}, env.query_timeout, time);
        } else if (state.mode == VpnMode::proxy) {
            auto dir = userspace_state_dir(env);
            // Returns before the mode changes, so the state stays at proxy and the command can be
            // repeated.
            if (!dir) return fail(std::move(dir).error());
            (void)run_tailscale(env, socket_in(*dir), {"down"}, env.query_timeout, time);
            // Taken out of the slot first, then ended; the grace period shrinks to the command's
            // remaining time.
            if (auto daemon = std::exchange(state.daemon, std::nullopt))
                daemon->terminate(time.allow(env.daemon_stop_grace));
        }
        state.mode = VpnMode::disconnected;
        return disconnected_status(env);
    });
}

Result<VpnStatus> vpn_set_exit_node(VpnManager& manager, const MeshEnvironment& env, bool enabled, Arrival arrival) {
    const CallTime time(arrival.at, env.call_timeout);
    return manager.with_lock<VpnStatus>(arrival.turn, time, [&](VpnManager::State& state) -> Result<VpnStatus> {
        if (state.mode == VpnMode::disconnected) return fail(std::string(kNotConnected));
        // Stays empty for the full tunnel, which means the system's daemon.
        std::optional<fs::path> socket;
        if (state.mode == VpnMode::full_tunnel) {
            if (is_mesh_managed(env)) return fail(std::string(kManagedNotice));
        } else {
            auto dir = userspace_state_dir(env);
            if (!dir) return fail(std::move(dir).error());
            socket = socket_in(*dir);
        }
        // An empty value, "--exit-node=", is how the client is told to use no exit node.
        std::vector<std::string> args{"set", "--exit-node=" + (enabled ? std::string(kWebProxyExitNode) : std::string())};
        // Needed for the full tunnel alone, because the userspace daemon does not route the
        // system's own traffic.
        if (enabled && state.mode == VpnMode::full_tunnel) args.push_back("--exit-node-allow-lan-access");
        auto set = run_tailscale(env, socket, args, env.query_timeout, time);
        if (!set) return fail(std::move(set).error());
        // Asks the client again, so the answer shows what is in effect and not what was requested;
        // state.mode is left unchanged.
        return read_tailscale_status(env, socket, state.mode, time);
    });
}

}  // namespace halvrin::device::vpn
