#include "app/commands.hpp"

#include "app/shell/checks.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/tray_dot.hpp"
#include "app/shell/windows.hpp"
#include "secrets/chat_vault.hpp"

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

// The chat window on the application's windows.
class ChatWindows final : public secrets::ChatWindowOps {
public:
    explicit ChatWindows(fw::AppHandle& app) : app_(app) {}
    bool exists(std::string_view label) override { return app_.has_window(label); }
    Result<std::string> current_url(std::string_view label) override { return app_.window_url(label); }
    Status show(std::string_view label) override { return app_.show_window(label); }
    Status unminimize(std::string_view label) override { return app_.unminimize_window(label); }
    Status set_focus(std::string_view label) override { return app_.focus_window(label); }
    Status destroy(std::string_view label) override { return app_.close_window(label); }
    Status build(const secrets::ChatWindowSettings& settings) override {
        fw::WindowSpec spec;
        spec.label = settings.label;
        spec.url = settings.address;
        spec.title = settings.title;
        spec.width = settings.width;
        spec.height = settings.height;
        spec.min_width = settings.min_width;
        spec.min_height = settings.min_height;
        spec.center = true;
        return app_.create_window(spec);
    }

private:
    fw::AppHandle& app_;
};

rt::Task<Result<Json>> run_open_chat_window(Call c) {
    ChatWindows windows(app_of(c));
    co_return secrets::open_chat_window(windows, str(c, "baseDomain"), c.args.get_opt<std::string>("tenant"));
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
        if (auto s = d.on_async(name, handler); !s) return s;
    }
    return d.on_sync("tray_device_status", &run_tray_device_status);
}

}  // namespace halvrin::app
