/*
 * Switches start at login on and off by writing or removing one desktop entry file. That file is
 * the only state: enabling, disabling and querying all derive its path from the same config, so
 * the identifier must stay the same between calls. The plug-in's commands wrap these functions.
 */
#include "framework/plugins/autostart.hpp"

#include "framework/plugins/deep_link.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace halvrin::fw::plugins {

std::string autostart_path(const AutostartConfig& c) {
    return fmt::format("{}/autostart/{}.desktop", platform::config_home(), c.identifier);
}

std::string autostart_entry(const AutostartConfig& c) {
    std::string exec = desktop_exec_quote(c.exec_path);
    // Each argument is quoted separately, so one containing a space stays a single argument.
    for (const auto& a : c.args) exec += " " + desktop_exec_quote(a);
    std::string name;
    for (char ch : c.name) {
        // Drops control characters, since a newline would end the Name line and begin another:
        // "A\nB" becomes "AB". The unsigned cast keeps UTF-8 bytes from 0x80 up.
        if (static_cast<unsigned char>(ch) >= 0x20) name.push_back(ch);
    }
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
                       name, exec);
}

Status enable_autostart(const AutostartConfig& c) {
    if (auto s = platform::make_dirs(platform::config_home() + "/autostart"); !s) return s;
    return platform::write_file_atomic(autostart_path(c), autostart_entry(c), 0644);
}

Status disable_autostart(const AutostartConfig& c) {
    auto path = autostart_path(c);
    // A file that is already gone counts as success, so disabling twice is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
    }
    return {};
}

// Tests only that the file exists; its contents are not read.
bool autostart_enabled(const AutostartConfig& c) { return ::access(autostart_path(c).c_str(), F_OK) == 0; }

Plugin autostart_plugin(AutostartConfig config) {
    using ipc::NoArgs;
    Plugin p;
    p.name = "autostart";
    p.setup = [](AppHandle&) -> Status { return {}; };
    (void)p.commands.add(ipc::Sync<NoArgs>{"enable"}, [config](const NoArgs&) { return ipc::null_or(enable_autostart(config)); });
    (void)p.commands.add(ipc::Sync<NoArgs>{"disable"}, [config](const NoArgs&) { return ipc::null_or(disable_autostart(config)); });
    (void)p.commands.add(ipc::Sync<NoArgs>{"is_enabled"},
                         [config](const NoArgs&) -> Result<nlohmann::json> { return autostart_enabled(config); });
    return p;
}

}  // namespace halvrin::fw::plugins
