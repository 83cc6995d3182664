/*
 * Connects command names to the shell functions behind them: each handler takes what it needs out
 * of the Call, runs one shell function and turns the outcome into a JSON result or an error. The
 * two checks await their answer and pass it on as JSON; the window and tray commands yield only a
 * Status, so null_or reports their success as null. register_shell_commands enters the handlers in
 * the dispatcher.
 */
#include "app/commands.hpp"

#include "app/shell/chat_window.hpp"
#include "app/shell/checks.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/tray_dot.hpp"
#include "app/shell/windows.hpp"

namespace halvrin::app {

namespace {

using Json = nlohmann::json;
using ipc::Call;

const std::string& str(const Call& c, std::string_view key) { return c.args.get<std::string>(key); }
fw::AppHandle& app_of(const Call& c) { return *c.app_as<fw::AppHandle*>(); }

Result<Json> null_or(Status s) {
    if (!s) return fail(s.error());
    return Json(nullptr);
}

// The Call is taken by value so that it lives in the coroutine frame: str() hands out a reference
// obtained from its arguments, which must hold until the awaited check has finished.
rt::Task<Result<Json>> run_check_server(Call c) {
    auto r = co_await shell::check_server(str(c, "url"));
    if (!r) co_return fail(r.error());
    co_return Json(*r);
}

rt::Task<Result<Json>> run_check_url(Call c) {
    auto r = co_await shell::check_url(str(c, "url"));
    if (!r) co_return fail(r.error());
    co_return Json(*r);
}

rt::Task<Result<Json>> run_open_hub_window(Call c) { co_return null_or(shell::open_hub_window(app_of(c))); }

rt::Task<Result<Json>> run_focus_main_window(Call c) { co_return null_or(shell::focus_main_window(app_of(c))); }

rt::Task<Result<Json>> run_open_app_window(Call c) {
    co_return null_or(shell::open_app_window_core(app_of(c), str(c, "baseDomain"), str(c, "host"), str(c, "title")));
}

rt::Task<Result<Json>> run_open_secure_browser(Call c) {
    co_return null_or(shell::open_secure_browser_window(app_of(c), str(c, "baseDomain"), c.args.get_opt<std::string>("url")));
}

rt::Task<Result<Json>> run_open_chat_window(Call c) {
    co_return null_or(shell::open_chat_window(app_of(c), str(c, "baseDomain"), c.args.get_opt<std::string>("tenant")));
}

Result<Json> run_tray_device_status(const Call& c) {
    return null_or(shell::tray_device_status(app_of(c), str(c, "level"), str(c, "tooltip"), str(c, "menu")));
}

}  // namespace

Status register_shell_commands(ipc::Dispatcher& d) {
    const std::pair<std::string_view, ipc::AsyncHandler> async[] = {
        {"check_server", &run_check_server},
        {"check_url", &run_check_url},
        {"open_hub_window", &run_open_hub_window},
        {"focus_main_window", &run_focus_main_window},
        {"open_app_window", &run_open_app_window},
        {"open_secure_browser", &run_open_secure_browser},
        {"open_chat_window", &run_open_chat_window},
    };
    for (const auto& [name, handler] : async) {
        // The first refused name ends the registration and its error is returned; handlers added
        // before it are not taken back here.
        if (auto s = d.on_async(name, handler); !s) return s;
    }
    return d.on_sync("tray_device_status", &run_tray_device_status);
}

}  // namespace halvrin::app
