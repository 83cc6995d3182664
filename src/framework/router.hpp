// The road of one call from a page: the permission check, then the program's
// command handler for a bare name, the framework's event commands for
// "plugin:event|…", or the commands of the plug-in the name addresses. Every
// call gets exactly one answer.
#pragma once

#include "core/result.hpp"
#include "framework/events.hpp"
#include "framework/ipc/call.hpp"
#include "framework/ipc/dispatcher.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::fw {

class Router {
public:
    // The permission check of every call ("Command {} not allowed by ACL").
    using Check = std::function<Status(std::string_view command, const Caller& caller)>;
    // Delivers a page's emission: to every listening web view, or to `target`.
    using Emitter = std::function<void(std::optional<std::string> target, std::string event, JsonText payload)>;

    explicit Router(Check check);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void set_command_handler(CommandHandler handler);
    void set_emitter(Emitter emitter);
    // Plug-in commands by plug-in name; a later registration of a name wins.
    void add_plugin(std::string name, ipc::Dispatcher commands);

    EventHub& events() { return events_; }

    // Handles one call. Called on the main thread; bare commands reach the
    // command handler there.
    void dispatch(InvokeRequest request, const Responder& responder);

private:
    Check check_;
    CommandHandler handler_;
    std::shared_ptr<Emitter> emitter_;
    std::map<std::string, ipc::Dispatcher, std::less<>> plugins_;
    EventHub events_;
    ipc::Dispatcher event_commands_;  // "plugin:event|listen", "unlisten", "emit", "emit_to"
};

// The refusal of a name that no command has: "Command {} not found".
std::string not_found(std::string_view command);

// "plugin:<name>|<command>" split into its two parts; nothing when the text
// does not have that form.
struct PluginAddress {
    std::string_view plugin;
    std::string_view command;
};
std::optional<PluginAddress> parse_plugin_address(std::string_view name);

// An event name as the event commands read it: text of ASCII letters,
// digits, '-', '/', ':' and '_' (valid_event_name).
struct EventName {
    std::string text;
};

}  // namespace halvrin::fw

namespace halvrin::fw::ipc {
template <>
struct Reader<EventName> {
    static constexpr std::string_view kind = "event name";
    static Result<EventName> read(const nlohmann::json& v);
};
}  // namespace halvrin::fw::ipc
