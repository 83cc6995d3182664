/*
 * Takes one call from a page through the permission check to the code that answers it. The command
 * name picks the way: the built-in event commands, the dispatcher of a registered plug-in, or the
 * program's handler. The constructor registers the event commands, which work on the router's own
 * listener hub and on an emitter slot that can be filled later. A name that no command takes is
 * rejected with the text of `not_found`.
 */
#include "framework/router.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace halvrin::fw {

namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::framework";

struct ListenArgs {
    EventName event;
    std::uint64_t handler = 0;
    static constexpr auto fields =
        std::tuple{ipc::field("event", &ListenArgs::event), ipc::field("handler", &ListenArgs::handler)};
};

struct UnlistenArgs {
    EventName event;
    std::uint64_t event_id = 0;
    static constexpr auto fields =
        std::tuple{ipc::field("event", &UnlistenArgs::event), ipc::field("eventId", &UnlistenArgs::event_id)};
};

struct EmitArgs {
    EventName event;
    // Optional, so that an emission without a payload is still read; the handler then passes JSON
    // null on.
    std::optional<nlohmann::json> payload;
    static constexpr auto fields =
        std::tuple{ipc::field("event", &EmitArgs::event), ipc::field("payload", &EmitArgs::payload)};
};

struct EmitToArgs {
    EventName event;
    std::string target;
    std::optional<nlohmann::json> payload;
    static constexpr auto fields = std::tuple{ipc::field("event", &EmitToArgs::event),
                                              ipc::field("target", &EmitToArgs::target),
                                              ipc::field("payload", &EmitToArgs::payload)};
};

using Json = nlohmann::json;

}  // namespace

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

// For "plugin:event|listen" the rest after the prefix is "event|listen" with the bar at 5, giving
// "event" and "listen". The first bar splits, so later ones belong to the command. Both parts are
// views into `name`, which must outlive the result.
std::optional<PluginAddress> parse_plugin_address(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    auto rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return PluginAddress{rest.substr(0, bar), rest.substr(bar + 1)};
}

Router::Router(Check check) : check_(std::move(check)), emitter_(std::make_shared<Emitter>()) {
    // The event commands record listeners per calling web view.
    auto* events = &events_;
    // Sharing the slot, not the function in it, lets `set_emitter` take effect after the commands
    // are registered.
    auto emitter = emitter_;
    (void)event_commands_.add(ipc::Sync<ListenArgs, Caller>{"listen"}, [events](const Caller& c, const ListenArgs& a) {
        if (!events->listen(c.webview, a.event.text, a.handler)) return Result<Json>(fail("too many listeners"));
        return Result<Json>(Json(a.handler));
    });
    (void)event_commands_.add(ipc::Sync<UnlistenArgs, Caller>{"unlisten"},
                              [events](const Caller& c, const UnlistenArgs& a) {
                                  events->unlisten(c.webview, a.event.text, a.event_id);
                                  return Result<Json>(Json(nullptr));
                              });
    (void)event_commands_.add(ipc::Sync<EmitArgs>{"emit"}, [emitter](const EmitArgs& a) {
        // With no emitter set the event is dropped, and the page still gets its null answer.
        if (*emitter) (*emitter)(std::nullopt, a.event.text, a.payload.value_or(nullptr));
        return Result<Json>(Json(nullptr));
    });
    (void)event_commands_.add(ipc::Sync<EmitToArgs>{"emit_to"}, [emitter](const EmitToArgs& a) {
        if (*emitter) (*emitter)(a.target, a.event.text, a.payload.value_or(nullptr));
        return Result<Json>(Json(nullptr));
    });
}

void Router::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
void Router::set_emitter(Emitter emitter) { *emitter_ = std::move(emitter); }
void Router::add_plugin(std::string name, ipc::Dispatcher commands) { plugins_[std::move(name)] = std::move(commands); }

void Router::dispatch(InvokeRequest request, const Responder& responder) {
    // Only the name is logged: arguments may carry secrets.
    log::trace(kTarget, "call {} from window {} (local: {})", request.command, request.caller.window,
               request.caller.local);
    // This copy owns the characters that the views in `address` point to, up to the last use in
    // `not_found`, whatever becomes of the request.
    const std::string name = request.command;
    // The check comes before any lookup, so a refused caller gets the check's error whether or not
    // the command exists.
    if (auto allowed = check_(name, request.caller); !allowed) {
        responder.reject(allowed.error());
        return;
    }
    // A malformed address such as "plugin:x" yields nothing here and goes on to the command
    // handler like a bare name. A well-formed one ends in this block and does not reach that
    // handler.
    if (auto address = parse_plugin_address(name)) {
        const ipc::Dispatcher* commands = nullptr;
        // Tested before the map, so a plug-in registered as "event" would not be reached.
        if (address->plugin == "event") {
            commands = &event_commands_;
        } else if (auto it = plugins_.find(address->plugin); it != plugins_.end()) {
            commands = &it->second;
        }
        if (!commands || !commands->invoke(address->command, request, responder)) responder.reject(not_found(name));
        return;
    }
    if (!handler_ || !handler_(request, responder)) responder.reject(not_found(name));
}

}  // namespace halvrin::fw

namespace halvrin::fw::ipc {

// The string reader runs first and its error is passed on; the length is tested before the
// characters.
Result<EventName> Reader<EventName>::read(const nlohmann::json& v) {
    auto text = Reader<std::string>::read(v);
    if (!text) return fail(text.error());
    if (text->size() > EventHub::kMaxEventName) return fail("event name too long");
    if (!valid_event_name(*text)) {
        return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return EventName{std::move(*text)};
}

}  // namespace halvrin::fw::ipc
