// The application capability: the plug-in commands that local pages of the
// windows "main" and "hub" may call, resolved into the allowed-command table.
#pragma once

#include "framework/acl.hpp"

namespace halvrin::app::config {

// Windows "hub" and "main", local pages only, and the permission references.
fw::Capability application_capability();

// The capability resolved against the catalogue: 142 keys, 192 grants.
fw::CommandTable build_allowed_command_table(const fw::ManifestCatalogue& catalogue);

// The allowed-command table with empty denied, scope and global-scope tables
// and no permissions for the program's own commands.
fw::ResolvedGrants build_resolved_grants(const fw::ManifestCatalogue& catalogue);

// The run-time capability for the portal window's https origin
// ("local-actions-portal-{index}", pattern "{origin}/*", the five
// local-actions permissions in the plug-in's command order).
fw::Capability portal_capability(std::size_t index, std::string_view window_label, std::string_view origin);

}  // namespace halvrin::app::config
