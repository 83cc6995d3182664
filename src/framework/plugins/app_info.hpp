// The framework's core area "app": what the program is (name, version,
// identifier, bundle type, the framework's version) and whether it can have
// several windows, for the pages.
#pragma once

#include "framework/app_handle.hpp"

#include <string>

namespace halvrin::fw::plugins {

// The version of the page API this framework serves.
inline constexpr std::string_view kFrameworkVersion = "2.0.0";

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string bundle_type;
};

// Commands "version", "name", "framework_version", "identifier",
// "bundle_type", "supports_multiple_windows" (true), "register_listener" and
// "remove_listener" ({event, handler}). The desktop sends no app events; the
// listeners are kept, at most ListenerSet::kMax.
Plugin app_plugin(AppInfo info);

}  // namespace halvrin::fw::plugins
