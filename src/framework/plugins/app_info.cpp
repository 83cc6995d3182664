/*
 * Builds a plug-in whose commands answer with fixed values taken from the given info, plus the
 * listener commands.
 */
#include "framework/plugins/app_info.hpp"

#include "framework/plugins/listeners.hpp"

namespace halvrin::fw::plugins {

Plugin app_plugin(AppInfo info) {
    using Json = nlohmann::json;
    using ipc::NoArgs;
    Plugin p;
    p.name = "app";
    p.setup = [](AppHandle&) -> Status { return {}; };
    // Each handler keeps its own copy of the value, so it outlives `info`; `p` is captured by
    // reference only because this helper runs solely within this function.
    auto text = [&p](std::string_view command, std::string value) {
        (void)p.commands.add(ipc::Sync<NoArgs>{command}, [value](const NoArgs&) -> Result<Json> { return value; });
    };
    text("version", info.version);
    text("name", info.name);
    text("framework_version", std::string(kFrameworkVersion));
    text("identifier", info.identifier);
    text("bundle_type", info.bundle_type);
    (void)p.commands.add(ipc::Sync<NoArgs>{"supports_multiple_windows"},
                         [](const NoArgs&) -> Result<Json> { return true; });
    add_listener_commands(p.commands, std::make_shared<ListenerSet>());
    return p;
}

}  // namespace halvrin::fw::plugins
