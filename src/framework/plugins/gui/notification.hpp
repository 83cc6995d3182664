// The plug-in "notification": desktop notifications for the pages through
// the session's notification service (libnotify).
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <string>

namespace halvrin::fw::plugins {

struct NotificationText {
    std::string title;
    std::string body;
};

// Reads `title` and `body` from the call's arguments, at the top level or in
// `options`. Error when there is no title.
Result<NotificationText> notification_text(const nlohmann::json& args);

// Shows one notification; blocks until the service answered. Error: the
// service's error text (no service on the bus, refused, ...).
Status show_notification(const std::string& app_name, const NotificationText& text);

// Commands "is_permission_granted" (true), "request_permission" ("granted")
// and "notify"; "notify" answers once the service has answered.
Plugin notification_plugin(std::string app_name);

}  // namespace halvrin::fw::plugins
