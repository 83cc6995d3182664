#include "framework/router.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace halvrin::fw {

namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::framework";

// Reads a required argument of the event commands with the framework's texts.
template <class T>
Result<T> arg(const nlohmann::json& args, std::string_view command, const char* key) {
    if (!args.is_object() || !args.contains(key)) {
        return fail(fmt::format("command {} missing required key {}", command, key));
    }
    const auto& v = args.at(key);
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) {
            return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                                    command, v.type_name()));
        }
        return v.get<std::string>();
    } else {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected u64", key,
                                    command, v.type_name()));
        }
        return v.get<std::uint64_t>();
    }
}

}  // namespace

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::optional<PluginAddress> parse_plugin_address(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    auto rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return PluginAddress{rest.substr(0, bar), rest.substr(bar + 1)};
}

Router::Router(Check check) : check_(std::move(check)) {}

void Router::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
void Router::set_emitter(Emitter emitter) { emitter_ = std::move(emitter); }
void Router::add_plugin(std::string name, PluginCommandHandler handler) {
    plugins_[std::move(name)] = std::move(handler);
}

void Router::dispatch(InvokeRequest request, const Responder& responder) {
    // Only the name is logged: arguments may carry secrets.
    log::trace(kTarget, "call {} from window {} (local: {})", request.command, request.caller.window,
               request.caller.local);
    const std::string name = request.command;
    if (auto allowed = check_(name, request.caller); !allowed) {
        responder.reject(allowed.error());
        return;
    }
    if (auto address = parse_plugin_address(name)) {
        if (address->plugin == "event") {
            event_command(address->command, request, responder);
            return;
        }
        auto it = plugins_.find(address->plugin);
        if (it == plugins_.end() || !it->second || !it->second(address->command, request, responder)) {
            responder.reject(not_found(name));
        }
        return;
    }
    if (!handler_ || !handler_(request, responder)) responder.reject(not_found(name));
}

void Router::event_command(std::string_view command, InvokeRequest& request, const Responder& responder) {
    const auto& args = request.args;
    auto event = arg<std::string>(args, command, "event");
    if (!event) return responder.reject(event.error());
    if (!valid_event_name(*event)) {
        return responder.reject(fmt::format(
            "invalid args `event` for command `{}`: Event name must include only alphanumeric characters, `-`, "
            "`/`, `:` and `_`.",
            command));
    }
    if (command == "listen") {
        auto id = arg<std::uint64_t>(args, command, "handler");
        if (!id) return responder.reject(id.error());
        events_.listen(request.caller.webview, *event, *id);
        return responder.resolve(*id);
    }
    if (command == "unlisten") {
        auto id = arg<std::uint64_t>(args, command, "eventId");
        if (!id) return responder.reject(id.error());
        events_.unlisten(request.caller.webview, *event, *id);
        return responder.resolve(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
        std::optional<std::string> target;
        if (command == "emit_to") {
            auto t = arg<std::string>(args, command, "target");
            if (!t) return responder.reject(t.error());
            target = std::move(*t);
        }
        nlohmann::json payload = args.is_object() && args.contains("payload") ? args.at("payload") : nullptr;
        if (emitter_) emitter_(std::move(target), std::move(*event), std::move(payload));
        return responder.resolve(nullptr);
    }
    responder.reject(not_found(request.command));
}

}  // namespace halvrin::fw
