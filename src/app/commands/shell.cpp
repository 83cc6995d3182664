// The shell's commands: reachability checks, windows, the chat window, the
// tray line, the default base domain and the system information.
#include "app/commands/commands.hpp"
#include "app/shell/chat_window.hpp"
#include "app/shell/checks.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/system_info.hpp"
#include "app/shell/tray_dot.hpp"
#include "app/shell/windows.hpp"
#include "core/hosts/hosts.hpp"

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;
using fw::ipc::null_or;

// Takes its arguments by value so that they live in the coroutine's frame; a reference to the
// caller's struct could dangle once the task suspends at co_await.
rt::Task<Result<Json>> check_server(UrlArgs a) {
    auto r = co_await shell::check_server(a.url);
    // A failed check hands its error on, so *r is read only on success.
    if (!r) co_return fail(r.error());
    co_return Json(*r);
}

rt::Task<Result<Json>> check_url(UrlArgs a) {
    auto r = co_await shell::check_url(a.url);
    if (!r) co_return fail(r.error());
    co_return Json(*r);
}

// With no co_await in the body, the shell call finishes without suspending; null_or turns its
// return value into the Result<Json> the command answers with.
rt::Task<Result<Json>> open_hub_window(App& app, NoArgs) { co_return null_or(shell::open_hub_window(app)); }

rt::Task<Result<Json>> focus_main_window(App& app, NoArgs) { co_return null_or(shell::focus_main_window(app)); }

rt::Task<Result<Json>> open_app_window(App& app, AppWindowArgs a) {
    co_return null_or(shell::open_app_window_core(app, a.base_domain, a.host, a.title));
}

rt::Task<Result<Json>> open_secure_browser(App& app, SecureBrowserArgs a) {
    co_return null_or(shell::open_secure_browser_window(app, a.base_domain, a.url));
}

rt::Task<Result<Json>> open_chat_window(App& app, ChatWindowArgs a) {
    co_return null_or(shell::open_chat_window(app, a.base_domain, a.tenant));
}

// A plain function rather than a task, to fit its Sync row: it answers on the main thread, so a
// slow call here would hold that thread up.
Result<Json> tray_device_status(App& app, const TrayStatusArgs& a) {
    return null_or(shell::tray_device_status(app, a.level, a.tooltip, a.menu));
}

Result<Json> default_base_domain(const NoArgs&) { return Json(hosts::default_base_domain()); }

Result<Json> get_system_info(const NoArgs&) { return shell::get_system_info(); }

}  // namespace

Status register_shell_commands(Commands& c) {
    // All ten registrations have run before the loop looks at the first status: if check_url
    // fails, the eight after it are still tried, and its error is returned.
    for (auto s : {c.on<"check_server">(&check_server), c.on<"check_url">(&check_url),
                   c.on<"open_hub_window">(&open_hub_window), c.on<"focus_main_window">(&focus_main_window),
                   c.on<"open_app_window">(&open_app_window), c.on<"open_secure_browser">(&open_secure_browser),
                   c.on<"open_chat_window">(&open_chat_window), c.on<"tray_device_status">(&tray_device_status),
                   c.on<"default_base_domain">(&default_base_domain), c.on<"get_system_info">(&get_system_info)}) {
        if (!s) return s;
    }
    return {};
}

}  // namespace halvrin::app::commands
