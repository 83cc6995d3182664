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

// Whether the session has a notification service that answers; blocks.
bool notification_service_available(const std::string& app_name);

// Limits of what the plug-in keeps for the pages.
inline constexpr std::size_t kMaxActiveNotifications = 64;
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kMaxBatch = 32;

// The commands, with their meaning on this desktop:
//   is_permission_granted  true when the session has a notification service
//   request_permission, permission_state  "granted" with a service, else "denied"
//   check_permissions      {display: "granted" | "denied"}
//   notify                 {title, body?} or {options: {title, body?}} -> null
//   show                   {options: {title, body?, id?}} -> the id
//   batch                  {notifications: [options…]} (at most 32) -> null
//   get_active             [{id, title, body}] of the notifications shown and
//                          not removed (the newest 64)
//   remove_active          {notifications: [id | {id}…]} closes them -> null
//   get_pending, cancel    nothing is ever scheduled: [] and null
//   create_channel         {channel: {id, name, …}} -> null (at most 64 kept)
//   delete_channel {id}, list_channels -> the kept channel objects
//   register_action_types  {types: […]} kept -> null
//   register_listener, remove_listener {event, handler} -> null
// The service is asked off the main thread.
Plugin notification_plugin(std::string app_name);

}  // namespace halvrin::fw::plugins
