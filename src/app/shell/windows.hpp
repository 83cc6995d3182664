// App windows on the organisation's hosts, the hub and main window, the
// in-app sign-in windows, and what a close request does to each window.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "framework/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::app::shell {

inline constexpr std::string_view kLoginPrefix = "sso-login-";
inline constexpr std::string_view kAppPrefix = "app-";

// A centred window of the shell: its label, address, title, size and least size.
fw::WindowSpec centred_window(std::string label, std::string url, std::string title, double width, double height,
                              double min_width, double min_height);

// Opens the window `label` at `url` or brings it back (unminimise, show,
// navigate when `navigate`, focus). Any thread.
Status build_app_window(fw::AppHandle& app, std::string_view label, std::string_view url, std::string_view title,
                        bool navigate, const std::optional<std::string>& init_script);

// Prepares the portal window "app-dorv" (its origin's run-time grants) and
// returns the script it gets at start, if any. Set by the local actions
// executor; without one the portal window gets no script.
using PortalPreparer = std::function<std::optional<std::string>(fw::AppHandle& app, std::string_view label,
                                                                 std::string_view url, std::string_view base_domain)>;
void set_portal_preparer(PortalPreparer preparer);

// "app-{host}" at "https://{host}.{domain}/".
Status open_app_window_core(fw::AppHandle& app, std::string_view base_domain, std::string_view host,
                            std::string_view title);

// Fires once, when its sign-in window is destroyed.
class ClosedSignal {
public:
    ClosedSignal();
    void fire();
    bool fired() const { return fired_.load(); }
    // Returns once the window is gone (at once when it is already).
    rt::Task<void> wait();

private:
    std::atomic<bool> fired_{false};
    rt::Notifier notifier_;
    std::uint64_t start_;
};

// Closes every sign-in window, then opens "sso-login-{n}" at `url`.
// Errors: "Anmelde-URL: {}", "Anmeldefenster: {}".
Result<std::shared_ptr<ClosedSignal>> open_login_window(fw::AppHandle& app, std::string_view title, std::string_view url);
void close_login_windows(fw::AppHandle& app);

// What a close request does to a window with this label, given the value of
// `minimize_to_tray` in the settings store (nullopt: missing or the store
// could not be read).
enum class CloseAction { close, hide };
CloseAction close_action(std::string_view label, const std::optional<nlohmann::json>& minimize_to_tray);

// Reads `minimize_to_tray` for a close request; set by start-up to the
// settings store. Without one the value counts as missing.
using TraySettingReader = std::function<std::optional<nlohmann::json>()>;
void set_tray_setting_reader(TraySettingReader reader);

// The window-event handler: hides instead of closing where close_action says
// so, fires sign-in windows' closed signals. Main thread.
void handle_window_event(fw::AppHandle& app, fw::WindowEvent& event);

// The shell's window commands. Errors are the framework's texts, or
// "Hauptfenster nicht gefunden".
Status open_hub_window(fw::AppHandle& app);
Status focus_main_window(fw::AppHandle& app);

// Shows "main" and gives it the focus, ignoring errors (tray, second start).
void show_main_window(fw::AppHandle& app);

// Rebuilds "main" from its configuration when it was closed: a window closed
// with `minimize_to_tray` false must come back from the tray. Set by start-up.
void set_main_window_spec(fw::WindowSpec spec);
// Shows "main", building it again from its configuration when it is gone.
Status ensure_main_window(fw::AppHandle& app);

}  // namespace halvrin::app::shell
