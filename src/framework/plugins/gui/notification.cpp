#include "framework/plugins/gui/notification.hpp"

#include "core/runtime.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace halvrin::fw::plugins {

namespace {

// At most this many characters of a text go to the service.
constexpr std::size_t kMaxText = 4096;

std::string clipped(std::string s) {
    if (s.size() <= kMaxText) return s;
    s.resize(kMaxText);
    // Never cut a UTF-8 sequence in two: a last sequence the cut left short goes.
    std::size_t lead = s.size();
    while (lead > 0 && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return s;
    const auto b = static_cast<unsigned char>(s[lead - 1]);
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (s.size() - (lead - 1) < length) s.resize(lead - 1);
    return s;
}

std::string clipped(const nlohmann::json& v) { return v.is_string() ? clipped(v.get<std::string>()) : std::string(); }

}  // namespace

Result<NotificationText> notification_text(const NotifyArgs& args) {
    if (args.options && args.options->is_object()) {
        const auto& o = *args.options;
        if (!o.contains("title") || !o["title"].is_string()) return fail(ipc::missing_key_text("notify", "title"));
        return NotificationText{clipped(o["title"]), o.contains("body") ? clipped(o["body"]) : std::string()};
    }
    if (!args.title) return fail(ipc::missing_key_text("notify", "title"));
    return NotificationText{clipped(*args.title), args.body ? clipped(*args.body) : std::string()};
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
    using Json = nlohmann::json;
    Plugin p;
    p.name = "notification";
    p.setup = [](AppHandle&) -> Status { return {}; };
    (void)p.commands.add(ipc::Sync<ipc::NoArgs>{"is_permission_granted"},
                         [](const ipc::NoArgs&) -> Result<Json> { return true; });
    (void)p.commands.add(ipc::Sync<ipc::NoArgs>{"request_permission"},
                         [](const ipc::NoArgs&) -> Result<Json> { return "granted"; });
    (void)p.commands.add(ipc::Deferred<NotifyArgs>{"notify"}, [app_name](NotifyArgs args, Responder r) {
        auto text = notification_text(args);
        if (!text) return r.reject(text.error());
        // The service is asked off the main thread, which must stay free.
        asio::post(rt::Runtime::global().blocking_pool(), [app_name, t = std::move(*text), r] {
            auto s = show_notification(app_name, t);
            s ? r.resolve(nullptr) : r.reject(s.error());
        });
    });
    return p;
}

}  // namespace halvrin::fw::plugins
