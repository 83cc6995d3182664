// The permission manifests of the framework's core, of the plug-ins the
// program registers and of its own two plug-ins: per plug-in one "allow-" and
// one "deny-" permission per command, and the default sets.
#pragma once

#include "framework/acl.hpp"

#include <string_view>
#include <vector>

namespace halvrin::app::config {

// The command name under which the app plug-in reports the framework's version.
inline constexpr std::string_view kFrameworkVersionCommand = "framework_version";

// The commands of the two own plug-ins, as their handlers dispatch them.
const std::vector<std::string_view>& local_actions_commands();
const std::vector<std::string_view>& edr_commands();

// "allow-" or "deny-" followed by the command with '-' for '_'.
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The catalogue: 19 manifests, 452 permissions.
fw::ManifestCatalogue build_manifest_catalogue();

}  // namespace halvrin::app::config
