// The plug-in "notification": desktop notifications for the pages through
// the session's notification service (libnotify).
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <optional>
#include <string>

namespace halvrin::fw::plugins {

struct NotificationText {
    std::string title;
    std::string body;
};

// The arguments of "notify": `title` and `body` at the top level, or in
// `options` when that is an object (as an options object's values, a title
// that is not a string counts as missing and a body that is not one as
// empty).
struct NotifyArgs {
    std::optional<nlohmann::json> options;
    std::optional<std::string> title;
    std::optional<std::string> body;
    static constexpr auto fields = std::tuple{ipc::field("options", &NotifyArgs::options),
                                              ipc::field("title", &NotifyArgs::title),
                                              ipc::field("body", &NotifyArgs::body)};
};

// The text to show, each part cut to 4096 bytes on a character boundary.
// Error: "command notify missing required key title".
Result<NotificationText> notification_text(const NotifyArgs& args);

// Shows one notification; blocks until the service answered. Error: the
// service's error text (no service on the bus, refused, ...).
Status show_notification(const std::string& app_name, const NotificationText& text);

// Commands "is_permission_granted" (true), "request_permission" ("granted")
// and "notify"; "notify" answers once the service has answered.
Plugin notification_plugin(std::string app_name);

}  // namespace halvrin::fw::plugins
