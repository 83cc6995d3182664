// The device commands: enrollment with the organisation's portal, the device
// status from the logon service and the mesh VPN (src/device), and the
// endpoint plug-in "halvrin-edr" (plugins/halvrin-edr), whose commands the
// pages reach as "plugin:halvrin-edr|…" where a capability grants them.
//
// No command here sends events. The page sees the portal's certificate, its
// chain and the mesh pre-authorisation key never: they go only to the
// credential store.
#include "app/commands/commands.hpp"
#include "app/config/config_record.hpp"
#include "app/shell/windows.hpp"
#include "core/json/json.hpp"
#include "device/enroll/enroll.hpp"
#include "device/status/device_status.hpp"
#include "device/vpn/vpn.hpp"
#include "framework/ipc/off_main.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/status_socket.hpp"
#include "plugins/halvrin-edr/src/commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace halvrin::fw::ipc {
template <>
struct Reader<edr::EnrollRequest> {
    static constexpr std::string_view kind = "EnrollRequest";
    static constexpr bool record = true;
    static Result<edr::EnrollRequest> read(const nlohmann::json& v) { return json::read_ipc(v, edr::read_enroll_request); }
};
}  // namespace halvrin::fw::ipc

namespace halvrin::app::commands {

namespace {

namespace fs = std::filesystem;
namespace enroll = device::enroll;
namespace vpn = device::vpn;
using Json = nlohmann::json;
// The device records keep their members in the order they are written.
using Ordered = nlohmann::ordered_json;

// ------------------------------------------------------------ enrollment

// The shell's sign-in windows and the system browser, as enrollment uses
// them. The application handle outlives every command.
enroll::EnrollDeps enroll_deps(App& app) {
    enroll::EnrollDeps deps;
    deps.windows.open = [&app](std::string_view title, std::string_view url) -> Status {
        auto opened = shell::open_login_window(app, title, url);
        if (!opened) return fail(std::move(opened).error());
        return {};
    };
    deps.windows.close_all = [&app] { shell::close_login_windows(app); };
    deps.windows.open_in_browser = [](std::string_view url) { (void)platform::open_with_default_handler(url); };
    return deps;
}

// The coroutines' arguments are named before they are awaited: g++ 12
// mishandles temporaries of a co_await expression.
rt::Task<Result<Ordered>> enroll_device_start(App& app, EnrollStartArgs a) {
    enroll::EnrollStartArgs args{std::move(a.portal_url), std::move(a.device_name)};
    auto deps = enroll_deps(app);
    auto r = co_await enroll::enroll_device_start(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return device::portal::to_json(*r);
}

rt::Task<Result<Ordered>> enroll_device_poll(App& app, EnrollPollArgs a) {
    enroll::EnrollPollArgs args{std::move(a.portal_url), std::move(a.device_code)};
    auto deps = enroll_deps(app);
    auto r = co_await enroll::enroll_device_poll(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return device::portal::to_json(*r);
}

// ------------------------------------------------------------ device status

rt::Task<Result<Ordered>> device_status(NoArgs) {
    device::status::DeviceStatusDeps deps{platform::logon_status_socket_path()};
    auto reply = co_await device::status::device_status(std::move(deps));
    co_return device::status::to_json(reply);
}

// ------------------------------------------------------------ the mesh VPN

// The application's resource folder: "<prefix>/lib/<program>" for a program
// installed as "<prefix>/bin/<program>", else the program's own folder.
std::optional<fs::path> resource_dir() {
    const fs::path exe(platform::executable_path());
    if (exe.empty()) return std::nullopt;
    const fs::path folder = exe.parent_path();
    if (folder.filename() == "bin") return folder.parent_path() / "lib" / exe.filename();
    return folder;
}

vpn::MeshEnvironment mesh_environment(std::string identifier) {
    vpn::MeshEnvironment env;
    env.resource_dir = resource_dir();
    env.local_data_dir = [identifier = std::move(identifier)]() -> Result<fs::path> {
        auto dir = platform::app_data_dir(identifier);
        if (!dir) return fail(std::move(dir).error());
        return fs::path(*dir);
    };
    return env;
}

// The VPN commands wait for the mesh programs, a connect up to the mesh
// environment's bound for the whole call: they run on the blocking pool
// while the page's promise waits, their time counted from the call's
// arrival. The manager's lock keeps them one at a time, in arrival order.
void answer_vpn(std::string_view command, fw::Responder r, std::function<Result<vpn::VpnStatus>()> work) {
    fw::ipc::answer_off_main(std::string(command), std::move(r), [work = std::move(work)]() -> Result<Ordered> {
        auto status = work();
        if (!status) return fail(std::move(status).error());
        return vpn::to_json(*status);
    });
}

// ------------------------------------------------------------ halvrin-edr

// The plug-in's managed state: made once by its setup, never changed. The
// desktop commands ask for it and use nothing of it.
struct Edr {
    App* app = nullptr;
};
using EdrOf = fw::ipc::State<Edr, "Edr">;

struct EdrEnrollArgs {
    std::optional<edr::EnrollRequest> request;
    std::optional<std::string> link;
    static constexpr auto fields = std::tuple{field("request", &EdrEnrollArgs::request), field("link", &EdrEnrollArgs::link)};
};

rt::Task<Result<Json>> edr_refused(edr::EdrError e) { co_return fail(std::move(e.text)); }

}  // namespace

Status register_device_commands(Commands& c) {
    // The VPN commands' settings are made once.
    auto env = std::make_shared<const vpn::MeshEnvironment>(mesh_environment(config::build_config_record().identifier));
    using Manager = std::shared_ptr<vpn::VpnManager>;
    // Each VPN call takes its time and its place in line here, as it comes in.
    auto arrive = [](vpn::VpnManager& m) { return vpn::Arrival{vpn::Clock::now(), m.line_up()}; };
    for (auto s : {
             c.on<"enroll_device_start">(&enroll_device_start),
             c.on<"enroll_device_poll">(&enroll_device_poll),
             c.on<"device_status">(&device_status),
             c.on<"vpn_status">([env, arrive](App&, Manager m, NoArgs, fw::Responder r) {
                 answer_vpn("vpn_status", std::move(r),
                            [env, m, at = arrive(*m)] { return vpn::vpn_status(*m, *env, at); });
             }),
             c.on<"vpn_connect">([env, arrive](App&, Manager m, VpnConnectArgs a, fw::Responder r) {
                 answer_vpn("vpn_connect", std::move(r), [env, m, a, at = arrive(*m)] {
                     return vpn::vpn_connect(*m, *env, a.exit_node, a.prefer_proxy, at);
                 });
             }),
             c.on<"vpn_disconnect">([env, arrive](App&, Manager m, NoArgs, fw::Responder r) {
                 answer_vpn("vpn_disconnect", std::move(r),
                            [env, m, at = arrive(*m)] { return vpn::vpn_disconnect(*m, *env, at); });
             }),
             c.on<"vpn_set_exit_node">([env, arrive](App&, Manager m, VpnExitNodeArgs a, fw::Responder r) {
                 answer_vpn("vpn_set_exit_node", std::move(r), [env, m, a, at = arrive(*m)] {
                     return vpn::vpn_set_exit_node(*m, *env, a.enabled, at);
                 });
             }),
         }) {
        if (!s) return s;
    }
    return {};
}

fw::Plugin edr_plugin() {
    fw::Plugin p;
    p.name = std::string(edr::kPluginName);
    p.setup = [](App& app) -> Status {
        (void)app.state().manage(std::make_shared<Edr>(Edr{&app}));
        return {};
    };
    auto& c = p.commands;
    (void)c.add(Async<NoArgs, App, EdrOf>{"status"}, [](App&, std::shared_ptr<Edr>, NoArgs) -> rt::Task<Result<Json>> {
        co_return edr::edr_status();
    });
    (void)c.add(Async<EdrEnrollArgs, App, EdrOf>{"enroll"}, [](App&, std::shared_ptr<Edr>, EdrEnrollArgs a) {
        return edr_refused(edr::edr_enroll({std::move(a.request), std::move(a.link)}));
    });
    for (auto name : {"unenroll", "run_now", "request_device_admin"}) {
        (void)c.add(Async<NoArgs, App, EdrOf>{name},
                    [](App&, std::shared_ptr<Edr>, NoArgs) { return edr_refused(edr::edr_refuse()); });
    }
    return p;
}

}  // namespace halvrin::app::commands
