#include "framework/plugins/gui/notification.hpp"

#include "core/runtime.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace halvrin::fw::plugins {

namespace {

// At most this many characters of a text go to the service.
constexpr std::size_t kMaxText = 4096;

std::string clipped(const nlohmann::json& v) {
    if (!v.is_string()) return {};
    auto s = v.get<std::string>();
    if (s.size() > kMaxText) s.resize(kMaxText);
    // Never cut a UTF-8 sequence in two.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

}  // namespace

Result<NotificationText> notification_text(const nlohmann::json& args) {
    const nlohmann::json* src = &args;
    if (args.is_object() && args.contains("options") && args["options"].is_object()) src = &args["options"];
    if (!src->is_object() || !src->contains("title") || !(*src)["title"].is_string()) {
        return fail("command notify missing required key title");
    }
    NotificationText t{clipped((*src)["title"]), src->contains("body") ? clipped((*src)["body"]) : std::string()};
    return t;
}

Status show_notification(const std::string& app_name, const NotificationText& text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail("notifications are not available");
    NotifyNotification* n = notify_notification_new(text.title.c_str(), text.body.empty() ? nullptr : text.body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean ok = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!ok) {
        std::string e = error ? error->message : "notification not shown";
        if (error) g_error_free(error);
        return fail(e);
    }
    return {};
}

Plugin notification_plugin(std::string app_name) {
    Plugin p;
    p.name = "notification";
    p.setup = [](AppHandle&) -> Status { return {}; };
    p.commands = [app_name = std::move(app_name)](std::string_view command, InvokeRequest& request,
                                                  const Responder& r) -> bool {
        if (command == "is_permission_granted") {
            r.resolve(true);
        } else if (command == "request_permission") {
            r.resolve("granted");
        } else if (command == "notify") {
            auto text = notification_text(request.args);
            if (!text) {
                r.reject(text.error());
                return true;
            }
            // The service is asked off the main thread, which must stay free.
            asio::post(rt::Runtime::global().blocking_pool(), [app_name, t = std::move(*text), r] {
                auto s = show_notification(app_name, t);
                s ? r.resolve(nullptr) : r.reject(s.error());
            });
        } else {
            return false;
        }
        return true;
    };
    return p;
}

}  // namespace halvrin::fw::plugins
