#include "app/run.hpp"

#include "app/config/capability.hpp"
#include "app/config/manifests.hpp"
#include "app/ipc/dispatcher.hpp"
#include "core/hosts/hosts.hpp"
#include "core/log.hpp"
#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/gtk/app.hpp"
#include "secrets/services.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace halvrin::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Everything built into the program that the framework starts from.
struct Context {
    config::ConfigRecord config;
    config::PackageDescription package;
    std::shared_ptr<fw::Authority> authority;
    fw::InterfaceAssets assets;
};

Context build_context(fw::InterfaceAssets assets) {
    Context ctx;
    ctx.config = config::build_config_record();
    ctx.package = config::build_package_description();
    auto catalogue = config::build_manifest_catalogue();
    auto grants = config::build_resolved_grants(catalogue);
    ctx.authority = std::make_shared<fw::Authority>(std::move(catalogue), std::move(grants));
    ctx.assets = std::move(assets);
    return ctx;
}

// Builds the context on a thread of its own with a large stack and waits for
// it. A failure there is one line on standard error.
struct ContextJob {
    fw::InterfaceAssets assets;
    std::unique_ptr<Context> result;
    std::string error;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = std::make_unique<Context>(build_context(std::move(job->assets)));
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

std::unique_ptr<Context> build_context_on_thread(fw::InterfaceAssets assets, std::string& error) {
    ContextJob job{std::move(assets), nullptr, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        error = "cannot start the context thread";
        return nullptr;
    }
    pthread_join(thread, nullptr);
    if (!job.result) error = job.error.empty() ? "context thread failed" : job.error;
    return std::move(job.result);
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
}

// Where the web views keep local storage and IndexedDB: the application data
// folder of the program's identifier.
std::string web_data_dir(const config::ConfigRecord& config) {
    return fmt::format("{}/{}/webview", g_get_user_data_dir(), config.identifier);
}

// Handlers whose subsystems are built; every other command answers that it is
// not available yet.
void register_commands(ipc::Dispatcher& dispatcher) {
    auto must = [](Status s) {
        if (!s) log::error(log::kAppTarget, "command registration: {}", s.error());
    };
    must(dispatcher.on_sync("default_base_domain",
                            [](const ipc::Call&) -> Result<nlohmann::json> { return hosts::default_base_domain(); }));
    must(dispatcher.on_sync("get_system_info",
                            [](const ipc::Call&) -> Result<nlohmann::json> { return secrets::get_system_info(); }));
}

}  // namespace

FrameworkSwitches framework_switches(const std::vector<std::string>& args) {
    FrameworkSwitches s;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--automation") s.automation = true;
    }
    return s;
}

fw::WindowSpec window_spec(const config::WindowConfig& w) {
    fw::WindowSpec s;
    s.label = w.label;
    s.url = w.url;
    s.title = w.title;
    s.width = w.width;
    s.height = w.height;
    s.min_width = w.minWidth;
    s.min_height = w.minHeight;
    s.max_width = w.maxWidth;
    s.max_height = w.maxHeight;
    s.x = w.x;
    s.y = w.y;
    s.center = w.center;
    s.visible = w.visible;
    s.resizable = w.resizable;
    s.maximizable = w.maximizable;
    s.minimizable = w.minimizable;
    s.closable = w.closable;
    s.decorations = w.decorations;
    s.focus = w.focus;
    s.maximized = w.maximized;
    s.fullscreen = w.fullscreen;
    s.always_on_top = w.alwaysOnTop;
    s.skip_taskbar = w.skipTaskbar;
    s.drag_drop = w.dragDropEnabled;
    s.zoom_hotkeys = w.zoomHotkeysEnabled;
    s.javascript_disabled = w.javascriptDisabled;
    s.user_agent = w.userAgent;
    s.parent = w.parent;
    return s;
}

int run(int argc, char** argv) {
    log::init();
    auto args = arguments(argc, argv);
    auto switches = framework_switches(args);

    std::string error;
    auto ctx = build_context_on_thread(fw::embedded_interface_assets(), error);
    if (!ctx) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 101;
    }

    fw::gtk::AppConfig app_config;
    app_config.automation = switches.automation;
    app_config.data_dir = web_data_dir(ctx->config);
    app_config.asset_policy.csp = ctx->config.security.csp;
    if (ctx->config.security.disable_csp_modification) app_config.asset_policy.frozen = {"script-src", "style-src"};
    app_config.name = ctx->config.product_name;
    app_config.version = ctx->config.version;

    auto authority = ctx->authority;
    auto app = fw::gtk::App::create(
        std::move(app_config), ctx->assets,
        [authority](std::string_view command, const fw::Caller& caller) { return authority->check(command, caller); });
    if (!app) {
        std::fprintf(stderr, "Fehler beim Starten der Anwendung: %s\n", app.error().c_str());
        return 1;
    }
    auto& application = **app;

    // Plug-ins (application.add_plugin), managed states (application.state()
    // and the dispatcher's manage) and the window-event handler join here, in
    // their start-up order, before the command handler.
    auto dispatcher = std::make_shared<ipc::Dispatcher>();
    dispatcher->set_app(static_cast<fw::AppHandle*>(&application));
    register_commands(*dispatcher);
    application.router().set_command_handler(
        [dispatcher](fw::InvokeRequest& request, const fw::Responder& responder) {
            return dispatcher->invoke_handler(request, responder);
        });

    std::vector<fw::WindowSpec> windows;
    for (const auto& w : ctx->config.windows) {
        if (w.create) windows.push_back(window_spec(w));
    }
    return application.run(std::move(windows), [](fw::AppHandle&) -> Status {
        log::info(log::kAppTarget, "Halvrin.Dorv v{} gestartet ({})", HALVRIN_VERSION, "Desktop");
        return {};
    });
}

}  // namespace halvrin::app
