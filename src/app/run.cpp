#include "app/run.hpp"

#include "app/commands/commands.hpp"
#include "app/config/context.hpp"
#include "app/shell/chat_window.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/windows.hpp"
#include "app/shell/tray_dot.hpp"
#include "app/tray_icon.hpp"
#include "core/hosts/hosts.hpp"
#include "core/log.hpp"
#include "device/vpn/vpn.hpp"
#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/gtk/app.hpp"
#include "framework/gtk/icons.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/gui/dialog.hpp"
#include "framework/plugins/gui/local_action_dialogs.hpp"
#include "framework/plugins/gui/notification.hpp"
#include "framework/plugins/app_info.hpp"
#include "framework/plugins/gui/window.hpp"
#include "framework/plugins/gui/window_state_keeper.hpp"
#include "framework/plugins/gui/window_state_plugin.hpp"
#include "framework/plugins/path.hpp"
#include "framework/plugins/shell_open.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/store.hpp"
#include "local_actions/system_desktop.hpp"
#include "mail/cache/locks.hpp"
#include "mail/commands/mail_state.hpp"
#include "mail/oauth/complete.hpp"
#include "platform/files.hpp"
#include "secrets/services.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace halvrin::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The default window icon: how the context loads it and the icon size the
// desktop reports. The program's icon comes from the installed icon theme
// under the program's identifier, else from the PNG built into the program;
// when neither loads the context holds no icon and says so in the log.
struct WindowIconSource {
    config::IconLoader load;
    int width = 0;
    int height = 0;
};

WindowIconSource default_window_icon_source() {
    const int size = fw::gtk::standard_icon_size();
    auto load = [](std::uint32_t, std::uint32_t) -> std::optional<config::RgbaImage> {
        auto icon = fw::gtk::load_window_icon(config::build_config_record().identifier, app_icon_png());
        if (!icon) return std::nullopt;
        return config::RgbaImage{std::move(icon->rgba), icon->width, icon->height};
    };
    return {load, size, size};
}

// Builds the context on a thread of its own with a large stack and waits for
// it. A failure there is one line on standard error.
struct ContextJob {
    fw::InterfaceAssets assets;
    std::unique_ptr<config::AppContext> result;
    std::string error;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        auto icon = default_window_icon_source();
        job->result = std::make_unique<config::AppContext>(
            config::generated_context(std::move(job->assets), icon.load, icon.width, icon.height));
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

std::unique_ptr<config::AppContext> build_context_on_thread(fw::InterfaceAssets assets, std::string& error) {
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
    if (auto exe = platform::executable_path(); !exe.empty()) return exe;
    return args.empty() ? std::string("halvrin-dorv") : args[0];
}

std::vector<std::string> deep_link_schemes(const config::ConfigRecord& config) {
    auto it = config.plugins.find("deep-link");
    if (it == config.plugins.end()) return {};
    auto protocol = config::desktop_protocol(it->second);
    return protocol ? protocol->schemes : std::vector<std::string>{};
}

// The framework's core areas the pages reach: app, path, window, webview.
// A page creates windows under labels of its own, never one the shell keeps.
void add_core_plugins(fw::gtk::App& application, const config::AppContext& ctx) {
    application.add_plugin(fw::plugins::app_plugin(fw::plugins::AppInfo{
        ctx.config.product_name, ctx.config.version, ctx.config.identifier, ctx.config.bundle.bundle_type}));
    application.add_plugin(fw::plugins::path_plugin(ctx.config.identifier));
    const fw::plugins::ReservedLabels reserved{{"main", "hub", std::string(shell::kChatWindowLabel)},
                                               {std::string(shell::kAppPrefix), std::string(shell::kLoginPrefix)}};
    application.add_plugin(fw::plugins::window_plugin(application, reserved));
    application.add_plugin(fw::plugins::webview_plugin(application, reserved));
}

// setup_app: once, on the main thread, after the start windows.
Status setup_app(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& identifier,
                 const std::shared_ptr<fw::plugins::DeepLinks>& links) {
    // The tray icon's image goes to the program's private folder only.
    auto icon_dir = platform::private_runtime_dir(identifier);
    if (!icon_dir) return fail(fmt::format("tray icon: {}", icon_dir.error()));
    if (auto s = shell::build_tray(app, identifier, *icon_dir, tray_icon()); !s) return s;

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

// The local actions' run-time grants go to the permission authority; their
// dialogs are GTK's, owned by the window that called the action.
commands::LocalActionsWiring local_actions_wiring(fw::AppHandle& app, std::shared_ptr<fw::Authority> authority) {
    commands::LocalActionsWiring w;
    w.add_capability = [authority](const local_actions::PortalCapability& c) {
        fw::Capability capability;
        capability.identifier = c.identifier;
        capability.windows = c.windows;
        capability.remote_urls = c.remote_urls;
        capability.permissions = c.permissions;
        return authority->add_capability(capability);
    };
    auto* handle = &app;
    w.desktop = [handle](const std::string& window) {
        return local_actions::ActionDeps{fw::plugins::gtk_consent(*handle, window),
                                         fw::plugins::gtk_file_dialogs(*handle, window),
                                         std::make_shared<local_actions::SystemDesktop>()};
    };
    return w;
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
    if (const auto& icon = ctx->default_window_icon) app_config.window_icon = fw::Image{icon->rgba, icon->width, icon->height};
    app_config.version = ctx->config.version;
    for (const auto& script : ctx->global_api_scripts) app_config.api_scripts.push_back(script.text);

    auto authority = ctx->authority;
    auto app = fw::gtk::App::create(
        std::move(app_config), *ctx->assets,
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
    add_core_plugins(application, *ctx);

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
    // The offline store's per-account locks, one set for the whole process.
    application.state().manage(std::make_shared<mail::cache::CacheLocks>());
    // The VPN commands' state: the mode set up and the userspace daemon.
    application.state().manage(std::make_shared<device::vpn::VpnManager>());
    application.add_plugin(fw::plugins::notification_plugin(ctx->config.product_name));
    application.add_plugin(fw::plugins::shell_plugin());
    application.add_plugin(fw::plugins::store_plugin(data_dir ? *data_dir : std::string()));
    application.add_plugin(fw::plugins::deep_link_plugin(
        links, args,
        fw::plugins::SchemeRegistration{identifier, ctx->config.product_name, exe_path(args), deep_link_schemes(ctx->config)}));
    application.add_plugin(commands::edr_plugin());
    application.add_plugin(fw::plugins::dialog_plugin());
    application.add_plugin(commands::local_actions_plugin(local_actions_wiring(application, authority)));
    // A session driven by WebDriver may have the local actions' dialogs
    // answered from a folder (its tests); no other start honours it.
    if (const char* dialogs = std::getenv("HALVRIN_AUTOMATION_DIALOGS"); switches.automation && dialogs) {
        fw::plugins::answer_local_action_dialogs_from(dialogs);
    }
    application.add_plugin(fw::plugins::autostart_plugin(
        fw::plugins::AutostartConfig{identifier, ctx->config.product_name, exe_path(args), {"--minimized"}}));

    shell::set_tray_setting_reader([settings_path] { return fw::plugins::read_store_value(settings_path, "minimize_to_tray"); });
    if (const auto* main = ctx->config.window("main")) shell::set_main_window_spec(window_spec(*main));

    auto window_state = std::make_shared<fw::plugins::WindowStateKeeper>(
        data_dir ? fmt::format("{}/{}", *data_dir, fw::plugins::kWindowStateFile) : std::string());
    application.add_plugin(fw::plugins::window_state_plugin(application, window_state));
    application.set_window_event_handler([window_state, &application](fw::AppHandle& a, fw::WindowEvent& event) {
        // The state follows a shown window as it moves and changes, so one
        // hidden to the tray keeps the place it was last shown in.
        if (event.kind == fw::WindowEvent::Kind::geometry_changed) window_state->capture(application, event.label);
        if (event.kind == fw::WindowEvent::Kind::close_requested) {
            window_state->capture(application, event.label);
            window_state->save();
        }
        shell::handle_window_event(a, event);
    });
    // Managed state: the mail sign-ins waiting for a redirect that reaches the
    // pages as a link (mail_oauth_complete).
    application.state().manage(std::make_shared<mail::OAuthPending>());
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
    // Shown windows are taken once more; a hidden one keeps its last shown place.
    for (const auto& label : application.window_labels()) window_state->capture(application, label);
    window_state->save();
    return code;
}

}  // namespace halvrin::app
