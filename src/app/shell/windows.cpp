/*
 * Opens, brings back, hides and closes the shell's windows through the framework's AppHandle, with
 * the window label deciding how each is treated. App, hub and main windows are looked up by label
 * first and created only when absent, while a sign-in window gets a fresh number. Hooks set at
 * start-up, the main window's spec and the sign-in signals are globals under one mutex, which is
 * let go before a hook, a signal or window creation runs. Close and destroy events come back
 * through handle_window_event, which applies close_action or fires the matching signal.
 */
#include "app/shell/windows.hpp"

#include "core/hosts/hosts.hpp"
#include "core/log.hpp"
#include "core/text/text.hpp"
#include "core/url/url.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace halvrin::app::shell {

namespace {

// Guards the two hooks, the spec and the signal map below; the counter is atomic and stays
// outside. Users copy or move what they need out under the lock and act after it, because a call
// that came back into this file with the lock held would deadlock.
std::mutex g_mu;
PortalPreparer g_portal_preparer;
TraySettingReader g_tray_setting;
std::optional<fw::WindowSpec> g_main_spec;
// The closed signals of the sign-in windows that are still open, by label.
std::map<std::string, std::shared_ptr<ClosedSignal>, std::less<>> g_login_signals;
// Counts up even when the window then fails to open, so a late destroy event for "sso-login-0"
// cannot hit the signal of "sso-login-1".
std::atomic<std::uint32_t> g_login_counter{0};

}  // namespace

fw::WindowSpec centred_window(std::string label, std::string url, std::string title, double width, double height,
                              double min_width, double min_height) {
    fw::WindowSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(url);
    spec.title = std::move(title);
    spec.width = width;
    spec.height = height;
    spec.min_width = min_width;
    spec.min_height = min_height;
    spec.center = true;
    return spec;
}

Status build_app_window(fw::AppHandle& app, std::string_view label, std::string_view url, std::string_view title,
                        bool navigate, const std::optional<std::string>& init_script) {
    // An existing window keeps its title and start script: both parameters matter only on
    // creation, and `url` only with `navigate`. A failed unminimise is ignored, a failed show ends
    // the call.
    if (app.has_window(label)) {
        (void)app.unminimize_window(label);
        if (auto s = app.show_window(label); !s) return s;
        if (navigate) {
            if (auto s = app.navigate_window(label, url); !s) return fail(fmt::format("App-Fenster: {}", s.error()));
        }
        return app.focus_window(label);
    }
    // A title "Dorv" becomes "Dorv – Halvrin"; one left empty by the trimming gives plain
    // "Halvrin".
    auto trimmed = text::truncate_chars(hosts::trim_white_space(title), 80);
    auto spec = centred_window(std::string(label), std::string(url),
                               trimmed.empty() ? std::string("Halvrin") : fmt::format("{} – Halvrin", trimmed), 1280,
                               820, 800, 600);
    spec.init_script = init_script;
    if (auto s = app.create_window(spec); !s) return fail(fmt::format("App-Fenster: {}", s.error()));
    return app.focus_window(label);
}

void set_portal_preparer(PortalPreparer preparer) {
    std::lock_guard lock(g_mu);
    g_portal_preparer = std::move(preparer);
}

Status open_app_window_core(fw::AppHandle& app, std::string_view base_domain, std::string_view host,
                            std::string_view title) {
    auto domain = hosts::validate_base_domain(base_domain);
    if (!domain) return fail(domain.error());
    auto h = hosts::validate_app_host(host);
    if (!h) return fail(h.error());
    auto parsed = url::Url::parse(fmt::format("https://{}.{}/", *h, *domain));
    if (!parsed) return fail(parsed.error());
    auto label = fmt::format("{}{}", kAppPrefix, *h);
    std::optional<std::string> script;
    // The preparer runs before the window is created, so what it sets up is in place when the page
    // loads. It also runs when the portal window is already open; its script then goes unused.
    if (label == "app-dorv") {
        PortalPreparer prepare;
        {
            std::lock_guard lock(g_mu);
            prepare = g_portal_preparer;
        }
        if (prepare) script = prepare(app, label, parsed->href(), *domain);
    }
    return build_app_window(app, label, parsed->href(), title, false, script);
}

// The generation is taken at construction, before anyone can fire, and wait() measures against it.
// A fire() that lands between the check of fired_ and the wait is therefore not missed.
ClosedSignal::ClosedSignal() : start_(notifier_.generation()) {}

// The exchange lets just the first call notify; repeats do nothing.
void ClosedSignal::fire() {
    if (!fired_.exchange(true)) notifier_.notify_all();
}

rt::Task<void> ClosedSignal::wait() {
    if (fired_.load()) co_return;
    co_await notifier_.wait_past(start_);
}

// Leaves the signals alone: each is fired and dropped when its window's destroyed event arrives.
// Close errors are ignored.
void close_login_windows(fw::AppHandle& app) {
    for (const auto& label : app.window_labels()) {
        if (std::string_view(label).starts_with(kLoginPrefix)) (void)app.close_window(label);
    }
}

// Earlier sign-in windows are closed before the address is parsed, so a bad address still ends a
// running sign-in. The returned signal is shared with the map and stays valid for the caller after
// the map drops it.
Result<std::shared_ptr<ClosedSignal>> open_login_window(fw::AppHandle& app, std::string_view title,
                                                        std::string_view address) {
    close_login_windows(app);
    auto parsed = url::Url::parse(address);
    if (!parsed) return fail(fmt::format("Anmelde-URL: {}", parsed.error()));
    auto number = g_login_counter.fetch_add(1, std::memory_order_seq_cst);
    auto spec = centred_window(fmt::format("{}{}", kLoginPrefix, number), parsed->href(), std::string(title), 520, 720,
                               400, 500);
    spec.focus = true;
    auto signal = std::make_shared<ClosedSignal>();
    {
        // Registered before the window exists so that no destroy event can
        // come before the listener.
        std::lock_guard lock(g_mu);
        g_login_signals[spec.label] = signal;
    }
    // With no window there is no destroyed event to remove the entry, so it is taken out here.
    if (auto s = app.create_window(spec); !s) {
        std::lock_guard lock(g_mu);
        g_login_signals.erase(spec.label);
        return fail(fmt::format("Anmeldefenster: {}", s.error()));
    }
    return signal;
}

CloseAction close_action(std::string_view label, const std::optional<nlohmann::json>& minimize_to_tray) {
    if (label == "hub") return CloseAction::hide;
    if (label.starts_with(kLoginPrefix) || label.starts_with(kAppPrefix)) return CloseAction::close;
    // Only a JSON false lets other windows such as "main" close. A missing value, null, 0 or the
    // string "false" all hide.
    if (minimize_to_tray && minimize_to_tray->is_boolean() && !minimize_to_tray->get<bool>()) return CloseAction::close;
    return CloseAction::hide;
}

void set_tray_setting_reader(TraySettingReader reader) {
    std::lock_guard lock(g_mu);
    g_tray_setting = std::move(reader);
}

void handle_window_event(fw::AppHandle& app, fw::WindowEvent& event) {
    if (event.kind == fw::WindowEvent::Kind::destroyed) {
        std::shared_ptr<ClosedSignal> signal;
        {
            std::lock_guard lock(g_mu);
            auto it = g_login_signals.find(event.label);
            if (it != g_login_signals.end()) {
                // Moved out and fired after the lock is released, so that waiters never run under
                // g_mu.
                signal = std::move(it->second);
                g_login_signals.erase(it);
            }
        }
        if (signal) signal->fire();
        return;
    }
    if (event.kind != fw::WindowEvent::Kind::close_requested) return;
    std::optional<nlohmann::json> setting;
    std::string_view label = event.label;
    // Mirrors the label tests in close_action, so the settings are read only where they matter.
    // Keep the two in step: a label excluded here but not decided there would count as having no
    // setting and hide.
    bool needs_setting = label != "hub" && !label.starts_with(kLoginPrefix) && !label.starts_with(kAppPrefix);
    if (needs_setting) {
        TraySettingReader reader;
        {
            std::lock_guard lock(g_mu);
            reader = g_tray_setting;
        }
        if (reader) setting = reader();
    }
    if (close_action(label, setting) == CloseAction::hide) {
        event.prevent_close = true;
        (void)app.hide_window(label);
    }
}

// A close request merely hides the hub, so reopening normally finds the same window with its page
// as it was left.
Status open_hub_window(fw::AppHandle& app) {
    if (app.has_window("hub")) {
        if (auto s = app.show_window("hub"); !s) return s;
        if (auto s = app.unminimize_window("hub"); !s) return s;
        return app.focus_window("hub");
    }
    auto spec = centred_window("hub", "hub/index.html", "Halvrin Hub", 1100, 750, 800, 600);
    if (auto s = app.create_window(spec); !s) return s;
    return app.focus_window("hub");
}

// Reports an error when "main" is gone; ensure_main_window and show_main_window rebuild it
// instead.
Status focus_main_window(fw::AppHandle& app) {
    if (!app.has_window("main")) return fail("Hauptfenster nicht gefunden");
    if (auto s = app.show_window("main"); !s) return s;
    if (auto s = app.unminimize_window("main"); !s) return s;
    return app.focus_window("main");
}

void set_main_window_spec(fw::WindowSpec spec) {
    std::lock_guard lock(g_mu);
    g_main_spec = std::move(spec);
}

Status ensure_main_window(fw::AppHandle& app) {
    if (app.has_window("main")) return app.show_window("main");
    std::optional<fw::WindowSpec> spec;
    {
        std::lock_guard lock(g_mu);
        // Copied, not moved, because "main" can be closed and rebuilt many times.
        spec = g_main_spec;
    }
    if (!spec) return fail("Hauptfenster nicht gefunden");
    // Forced on, since the stored spec may describe a window that starts hidden.
    spec->visible = true;
    return app.create_window(*spec);
}

void show_main_window(fw::AppHandle& app) {
    // "main" closed with minimize_to_tray false is rebuilt, so the tray's
    // "Anzeigen" always brings a window back.
    if (!app.has_window("main")) {
        if (!ensure_main_window(app)) return;
    } else {
        (void)app.show_window("main");
    }
    (void)app.focus_window("main");
}

}  // namespace halvrin::app::shell
