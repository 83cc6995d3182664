// The plug-in "autostart": start at login through an XDG autostart entry
// that starts the program with its launch arguments ("--minimized").
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <string>
#include <vector>

namespace halvrin::fw::plugins {

struct AutostartConfig {
    std::string identifier;  // file name: "$XDG_CONFIG_HOME/autostart/{identifier}.desktop"
    std::string name;
    std::string exec_path;
    std::vector<std::string> args;
};

std::string autostart_path(const AutostartConfig& config);
std::string autostart_entry(const AutostartConfig& config);
Status enable_autostart(const AutostartConfig& config);
Status disable_autostart(const AutostartConfig& config);
bool autostart_enabled(const AutostartConfig& config);

// Commands "enable", "disable", "is_enabled"; set-up switches nothing on.
Plugin autostart_plugin(AutostartConfig config);

}  // namespace halvrin::fw::plugins
