// The mesh VPN: the device joins the organisation's mesh through the mesh
// client, either as a full tunnel through the client's system service or in
// proxy mode through a userspace daemon of the program's own, which offers a
// SOCKS5 and HTTP proxy on 127.0.0.1:1055. VpnManager remembers which of the
// two the program set up; the four commands drive the client's programs.
//
// The commands block while the mesh programs run: the program calls them off
// the main thread. Every run of the client program is bounded in time (killed
// and reported as a failed run after the bound), and one bound holds for the
// whole command, waiting for the lock included, so a page's call always gets
// its answer. A daemon found ended is reaped and started anew; one that a
// failed connect started is stopped again. The daemon's state folder is kept
// 0700. The pre-authorisation key goes to the client in a 0600 file in that
// folder, removed afterwards, when the client takes keys that way; a client
// whose help cannot be read gets no key at all. In error texts the key is
// always masked.
#pragma once

#include "core/result.hpp"
#include "platform/child_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::device::vpn {

inline constexpr std::string_view kLogTarget = "halvrin_desktop_lib::vpn";

inline constexpr std::string_view kClientProgram = "tailscale";
inline constexpr std::string_view kDaemonProgram = "tailscaled";
// Names the folder that holds the mesh programs.
inline constexpr std::string_view kProgramDirEnv = "HALVRIN_TAILSCALE_DIR";
inline constexpr std::string_view kUserspaceDirName = "vpn-userspace";
inline constexpr std::string_view kDaemonSocketName = "tailscaled.sock";
inline constexpr std::string_view kProxyListen = "127.0.0.1:1055";
// The mesh node that leads to the organisation's web proxy.
inline constexpr std::string_view kWebProxyExitNode = "halvrin-webproxy";
// Stands for the pre-authorisation key in every text.
inline constexpr std::string_view kAuthKeyMask = "<authkey>";
// The end of a hosts-file line written by an IT-managed join.
inline constexpr std::string_view kJoinMarker = "# Halvrin Join";

// ------------------------------------------------------------ records

enum class VpnMode { disconnected, full_tunnel, proxy };
// "disconnected", "full-tunnel", "proxy"
std::string_view vpn_mode_name(VpnMode mode);

// The answer of every VPN command.
struct VpnStatus {
    bool connected = false;
    VpnMode mode = VpnMode::disconnected;
    std::optional<std::string> mesh_ip;
    std::optional<std::string> exit_node;
    std::optional<std::string> proxy_listen;
    bool web_proxy_active = false;
    bool managed = false;

    bool operator==(const VpnStatus&) const = default;
};
// Compact, members in the order above, absent ones as null.
std::string write_vpn_status(const VpnStatus& s);
nlohmann::ordered_json to_json(const VpnStatus& s);

// ------------------------------------------------------------ environment

// What the VPN needs of the computer; the program fills it from the
// application, tests point it at their own folders.
struct MeshEnvironment {
    // The application's resource folder; its "bin" may hold the programs.
    std::optional<std::filesystem::path> resource_dir;
    // The application's local data folder, or why there is none.
    std::function<Result<std::filesystem::path>()> local_data_dir;
    // An IT-managed installation: its client program, and the hosts file
    // whose join marker shows a managed join.
    std::filesystem::path managed_client = "/opt/halvrin/mesh/tailscale";
    std::filesystem::path hosts_file = "/etc/hosts";
    // The longest one command takes, from its start: the wait for the lock
    // and every run and wait inside it.
    std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
    // Bounds of one run of the client program: "up", and everything else.
    std::chrono::milliseconds up_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds query_timeout = std::chrono::seconds(10);
    // The longest a new daemon is given to make its socket before the client
    // talks to it (the wait ends as soon as the socket is there).
    std::chrono::milliseconds daemon_start_wait = std::chrono::seconds(5);
    // How long a daemon has to end on SIGTERM before it is killed.
    std::chrono::milliseconds daemon_stop_grace = std::chrono::seconds(3);
};

// ------------------------------------------------------------ time

using Clock = std::chrono::steady_clock;

// The time one command has, counted from its start. Each run of a mesh
// program and each wait inside the command keeps its own bound, cut to what
// is left of the command's.
class CallTime {
public:
    CallTime(Clock::time_point start, std::chrono::milliseconds whole) : deadline_(start + whole), whole_(whole) {}

    Clock::time_point deadline() const { return deadline_; }
    // What a step bounded by `step` may take from now; zero when the
    // command's time is up.
    std::chrono::milliseconds allow(std::chrono::milliseconds step) const;
    // "Zeitlimit des VPN-Befehls (60 s) erreicht": why a step was cut short
    // or not started.
    std::string exhausted_text() const;

private:
    Clock::time_point deadline_;
    std::chrono::milliseconds whole_;
};

// ------------------------------------------------------------ the manager

// The program's managed state: the mode the last successful connect set up
// and the userspace daemon it started. One lock guards both; a holder that
// fails while holding it leaves it poisoned, and every later command then
// fails with "poisoned lock: another task failed inside".
//
// Commands get the lock in the order their calls came in (each takes its
// place in line on arrival, with line_up), as they did when they all ran on
// the thread that receives the calls: a page that fires connect and then
// status without waiting still gets the status after the connect.
class VpnManager {
public:
    VpnManager() = default;
    VpnManager(const VpnManager&) = delete;
    VpnManager& operator=(const VpnManager&) = delete;

    // What the lock guards; the commands below get it from with_lock.
    struct State {
        VpnMode mode = VpnMode::disconnected;
        std::optional<platform::ChildProcess> daemon;
        // Per client program: whether it takes "--authkey file:<path>".
        std::map<std::string, bool> authkey_file_support;
    };

    // A place in line for the lock, good for one command. Dropped without
    // being used, it gives the place up, so those behind it do not wait
    // for it.
    class Turn {
    public:
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class VpnManager;
        Turn(VpnManager& manager, std::uint64_t number) : manager_(manager), number_(number) {}
        VpnManager& manager_;
        std::uint64_t number_;
        bool used_ = false;
    };
    std::shared_ptr<Turn> line_up();

    // Runs fn(State&) under the lock, lining up now and waiting as long as
    // it takes. An exception leaving fn poisons the lock and becomes the
    // error of this call.
    template <class T, class F>
    Result<T> with_lock(F&& fn);
    // The same for a command, at its turn (none: it lines up now). When the
    // lock is not its before the command's time is up, it fails with the
    // time's exhausted text and "ein anderer VPN-Befehl läuft noch".
    template <class T, class F>
    Result<T> with_lock(const std::shared_ptr<Turn>& turn, const CallTime& time, F&& fn);

    // For tests and the tray: the current mode and daemon (takes the lock).
    VpnMode mode();
    std::optional<pid_t> daemon_pid();

private:
    // Waits until the lock is free and `turn` is first in line, at most
    // until `until`; false when the time ran out (the turn then leaves the
    // line).
    bool acquire(Turn& turn, std::optional<Clock::time_point> until);
    void release();
    void leave(std::uint64_t number);
    template <class T, class F>
    Result<T> run_locked(F&& fn);

    std::mutex line_mu_;
    std::condition_variable line_cv_;
    std::deque<std::uint64_t> line_;  // the numbers waiting, in arrival order
    std::uint64_t next_number_ = 0;
    bool held_ = false;

    // Touched only by the holder of the lock.
    bool poisoned_ = false;
    State state_;
};

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T, class F>
Result<T> VpnManager::with_lock(F&& fn) {
    auto turn = line_up();
    acquire(*turn, std::nullopt);
    return run_locked<T>(std::forward<F>(fn));
}

template <class T, class F>
Result<T> VpnManager::with_lock(const std::shared_ptr<Turn>& turn, const CallTime& time, F&& fn) {
    auto mine = turn ? turn : line_up();
    if (!acquire(*mine, time.deadline())) return fail(time.exhausted_text() + ": ein anderer VPN-Befehl läuft noch");
    return run_locked<T>(std::forward<F>(fn));
}

template <class T, class F>
Result<T> VpnManager::run_locked(F&& fn) {
    struct Unlock {
        VpnManager* m;
        ~Unlock() { m->release(); }
    } unlock_at_end{this};
    if (poisoned_) return fail(std::string(kPoisonedLock));
    try {
        return fn(state_);
    } catch (const std::exception& e) {
        poisoned_ = true;
        return fail(std::string(e.what()));
    } catch (...) {
        poisoned_ = true;
        return fail(std::string(kPoisonedLock));
    }
}

// ------------------------------------------------------------ the runner

// Where a mesh program is: in the folder of HALVRIN_TAILSCALE_DIR, else in
// the resource folder's "bin", when it exists there; else the bare name,
// which is looked up in PATH when started.
std::filesystem::path tailscale_bin_path(const MeshEnvironment& env, std::string_view name);

// The userspace daemon's folder under the local data folder, created 0700
// when missing. On every call it must be a directory of this user (not a
// link); access for others is taken away. Errors: "kein app_local_data_dir:
// {}", the operating system's text, or "VPN-Zustandsordner {}: {}".
Result<std::filesystem::path> userspace_state_dir(const MeshEnvironment& env);

// The arguments as the failure texts show them: ["a", "b"], the element
// after "--authkey" masked.
std::string format_args(const std::vector<std::string>& args);

// One run of the client program: with "--socket" and the socket path first
// when one is given, then the arguments. Standard output on exit code 0.
// Errors: "tailscale konnte nicht gestartet werden ({}): {}" (program,
// system text); "tailscale {} fehlgeschlagen: {}" (format_args, then the
// trimmed standard error, "nach {} abgebrochen" when the run's own bound ran
// out, or the command time's exhausted text when that ran out first; the run
// is not started when no time is left). The secret, when given, is masked
// wherever it shows in standard error.
Result<std::string> run_tailscale(const MeshEnvironment& env, const std::optional<std::filesystem::path>& socket,
                                  const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                  const CallTime& time, std::string_view secret = {});

// The client's "status --json" turned into a VpnStatus for `mode`.
Result<VpnStatus> read_tailscale_status(const MeshEnvironment& env, const std::optional<std::filesystem::path>& socket,
                                        VpnMode mode, const CallTime& time);
// The same from the output text (the JSON reader's text on failure).
Result<VpnStatus> parse_tailscale_status(std::string_view output, VpnMode mode, bool managed);

// Whether IT manages the mesh here: the managed client program is a file,
// or a line of the hosts file ends with the join marker.
bool is_mesh_managed(const MeshEnvironment& env);

// The status when no mesh program is asked.
VpnStatus disconnected_status(const MeshEnvironment& env);

// Whether the client's "up" takes "--authkey file:<path>", from its help
// ("up --help"), asked once per client program. A help that cannot be read
// (the client does not start, runs out of time, or fails without naming the
// file form) is the error, with the texts of run_tailscale, and is asked
// again next time. The caller holds the manager's lock.
Result<bool> client_takes_key_files(VpnManager::State& state, const MeshEnvironment& env, const CallTime& time);

// Starts the userspace daemon unless one runs (one found ended is reaped
// and replaced), brings it up with the key and server, and reads its
// status. A daemon started here is stopped again when that fails. The
// caller holds the manager's lock and has asked client_takes_key_files.
Result<VpnStatus> start_userspace_daemon(VpnManager::State& state, const MeshEnvironment& env, const std::string& auth_key,
                                         const std::string& server_url, bool exit_node, const CallTime& time);

// ------------------------------------------------------------ the commands

// When a command's call came in, and its place in line for the manager's
// lock (none: it lines up when the command starts). The program takes both
// on the thread that receives the calls, before handing the command on.
struct Arrival {
    Clock::time_point at = Clock::now();
    std::shared_ptr<VpnManager::Turn> turn;
};

// Each holds the manager's lock while the mesh programs run, and answers
// within env.call_timeout from its arrival.
Result<VpnStatus> vpn_status(VpnManager& manager, const MeshEnvironment& env, Arrival arrival = {});
Result<VpnStatus> vpn_connect(VpnManager& manager, const MeshEnvironment& env, bool exit_node, bool prefer_proxy,
                              Arrival arrival = {});
Result<VpnStatus> vpn_disconnect(VpnManager& manager, const MeshEnvironment& env, Arrival arrival = {});
Result<VpnStatus> vpn_set_exit_node(VpnManager& manager, const MeshEnvironment& env, bool enabled, Arrival arrival = {});

// The texts of vpn_connect and vpn_set_exit_node.
inline constexpr std::string_view kNotEnrolled = "Gerät nicht enrollt — bitte zuerst das Enrollment durchführen.";
inline constexpr std::string_view kNoPreauthKey = "Kein Headscale-Pre-Auth-Key im Enrollment — bitte Enrollment erneuern.";
inline constexpr std::string_view kNoServerUrl = "Keine headscale_server_url im Enrollment.";
inline constexpr std::string_view kNotConnected = "VPN ist nicht verbunden.";
inline constexpr std::string_view kManagedNotice =
    "Dieser Rechner ist über Halvrin Mesh mit dem Mandanten verbunden; den System-Tunnel verwaltet die IT. "
    "Status: Ansicht „Gerät“. / This computer is connected through Halvrin Mesh; IT manages its system tunnel. "
    "See the \"Device\" view.";

}  // namespace halvrin::device::vpn
