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
    char buf[4096];
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    const fs::path exe(std::string(buf, static_cast<std::size_t>(n)));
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

Result<Ordered> vpn_answer(const Result<vpn::VpnStatus>& r) {
    if (!r) return fail(r.error());
    return vpn::to_json(*r);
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
    // The VPN commands run on the main thread; their settings are made once.
    auto env = std::make_shared<const vpn::MeshEnvironment>(mesh_environment(config::build_config_record().identifier));
    using Manager = std::shared_ptr<vpn::VpnManager>;
    for (auto s : {
             c.on<"enroll_device_start">(&enroll_device_start),
             c.on<"enroll_device_poll">(&enroll_device_poll),
             c.on<"device_status">(&device_status),
             c.on<"vpn_status">([env](App&, Manager m, const NoArgs&) { return vpn_answer(vpn::vpn_status(*m, *env)); }),
             c.on<"vpn_connect">([env](App&, Manager m, const VpnConnectArgs& a) {
                 return vpn_answer(vpn::vpn_connect(*m, *env, a.exit_node, a.prefer_proxy));
             }),
             c.on<"vpn_disconnect">(
                 [env](App&, Manager m, const NoArgs&) { return vpn_answer(vpn::vpn_disconnect(*m, *env)); }),
             c.on<"vpn_set_exit_node">([env](App&, Manager m, const VpnExitNodeArgs& a) {
                 return vpn_answer(vpn::vpn_set_exit_node(*m, *env, a.enabled));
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
