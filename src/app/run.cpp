#include "app/run.hpp"

#include "app/commands/commands.hpp"
#include "app/config/capability.hpp"
#include "app/config/manifests.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/windows.hpp"
#include "app/shell/tray_dot.hpp"
#include "app/tray_icon.hpp"
#include "core/hosts/hosts.hpp"
#include "core/log.hpp"
#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/gtk/app.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/gui/dialog.hpp"
#include "framework/plugins/gui/notification.hpp"
#include "framework/plugins/gui/window_state_keeper.hpp"
#include "framework/plugins/shell_open.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/store.hpp"
#include "mail/commands/mail_state.hpp"
#include "platform/files.hpp"
#include "secrets/services.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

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
    return fmt::format("{}/{}/webview", platform::data_home(), config.identifier);
}

// The program's own path, for the start-at-login and link-handler entries.
std::string exe_path(const std::vector<std::string>& args) {
    char buf[4096];
    auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    return args.empty() ? std::string("halvrin-dorv") : args[0];
}

std::vector<std::string> deep_link_schemes(const config::ConfigRecord& config) {
    auto it = config.plugins.find("deep-link");
    if (it == config.plugins.end()) return {};
    auto protocol = config::desktop_protocol(it->second);
    return protocol ? protocol->schemes : std::vector<std::string>{};
}

// setup_app: once, on the main thread, after the start windows.
Status setup_app(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& identifier,
                 const std::shared_ptr<fw::plugins::DeepLinks>& links) {
    auto icon_dir = fw::plugins::instance_socket_path(identifier);
    std::string dir = icon_dir ? icon_dir->substr(0, icon_dir->rfind('/')) : std::string(g_get_tmp_dir());
    if (auto s = shell::build_tray(app, identifier, dir, tray_icon()); !s) return s;

    if (shell::has_minimized_switch(args) && app.has_window("main")) (void)app.hide_window("main");

    auto sb = shell::find_secure_browser_arg(args);
    if (auto* rejected = std::get_if<shell::SecureBrowserArgRejected>(&sb)) {
        log::warn(log::kAppTarget, "--secure-browser: Adresse abgelehnt: {}", rejected->message);
    } else if (auto* present = std::get_if<shell::SecureBrowserArgPresent>(&sb)) {
        auto s = shell::open_secure_browser_window(app, hosts::default_base_domain(), present->url);
        if (!s) log::warn(log::kAppTarget, "--secure-browser: {}", s.error());
    }

    auto* handle = &app;
    links->listen([handle](const nlohmann::json& urls) { shell::handle_deep_link_urls(*handle, urls); });
    for (const auto& link : links->current()) shell::handle_deep_link(app, link);

    log::info(log::kAppTarget, "Halvrin.Dorv v{} gestartet ({})", HALVRIN_VERSION, "Desktop");
    return {};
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
    const std::string identifier = ctx->config.identifier;
    auto data_dir = platform::app_data_dir(identifier);
    const std::string settings_path =
        fmt::format("{}/{}", data_dir ? *data_dir : web_data_dir(ctx->config), fw::plugins::kSettingsFile);
    auto links = std::make_shared<fw::plugins::DeepLinks>(deep_link_schemes(ctx->config));

    // Plug-ins, in the order they are set up: the single-instance check comes
    // first, so a second start ends before anything else is set up.
    // A process driven by WebDriver belongs to its session alone: it neither
    // hands over to a running instance nor takes second starts.
    if (!switches.automation) {
        application.add_plugin(fw::plugins::single_instance_plugin(
            identifier, args,
            [links](fw::AppHandle& a, const std::vector<std::string>& forwarded, std::string_view cwd) {
                // A link as the only argument arrives through the deep-link
                // plug-in first, then with the whole command line.
                links->take_args(forwarded);
                shell::handle_second_instance(a, forwarded, cwd);
            }));
    }
    // The managed states, created empty: the mail commands' (watchers,
    // pending sign-ins).
    application.state().manage(std::make_shared<mail::MailState>());
    application.add_plugin(fw::plugins::notification_plugin(ctx->config.product_name));
    application.add_plugin(fw::plugins::shell_plugin());
    application.add_plugin(fw::plugins::store_plugin(data_dir ? *data_dir : std::string()));
    application.add_plugin(fw::plugins::deep_link_plugin(
        links, args,
        fw::plugins::SchemeRegistration{identifier, ctx->config.product_name, exe_path(args), deep_link_schemes(ctx->config)}));
    application.add_plugin(fw::plugins::dialog_plugin());
    application.add_plugin(fw::plugins::autostart_plugin(
        fw::plugins::AutostartConfig{identifier, ctx->config.product_name, exe_path(args), {"--minimized"}}));

    shell::set_tray_setting_reader([settings_path] { return fw::plugins::read_store_value(settings_path, "minimize_to_tray"); });
    if (const auto* main = ctx->config.window("main")) shell::set_main_window_spec(window_spec(*main));

    auto window_state = std::make_shared<fw::plugins::WindowStateKeeper>(
        data_dir ? fmt::format("{}/{}", *data_dir, fw::plugins::kWindowStateFile) : std::string());
    application.set_window_event_handler([window_state, &application](fw::AppHandle& a, fw::WindowEvent& event) {
        if (event.kind == fw::WindowEvent::Kind::close_requested) {
            window_state->capture(application, event.label);
            window_state->save();
        }
        shell::handle_window_event(a, event);
    });
    auto commands = std::make_shared<commands::Commands>();
    commands->set_sources({&application, &application.state()});
    if (auto s = commands::register_commands(*commands); !s) {
        log::error(log::kAppTarget, "command registration: {}", s.error());
    }
    application.router().set_command_handler(
        [commands](fw::InvokeRequest& request, const fw::Responder& responder) {
            return commands->invoke_handler(request, responder);
        });

    std::vector<fw::WindowSpec> windows;
    for (const auto& w : ctx->config.windows) {
        if (w.create) windows.push_back(window_spec(w));
    }
    int code = application.run(std::move(windows), [args, identifier, links, window_state, &application](fw::AppHandle& a) -> Status {
        window_state->restore(application);
        return setup_app(a, args, identifier, links);
    });
    for (const auto& label : application.window_labels()) window_state->capture(application, label);
    window_state->save();
    return code;
}

}  // namespace halvrin::app
