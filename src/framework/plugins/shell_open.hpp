// The plug-in "shell": opens links with the desktop's default handler
// (platform/opener). Its policy: only http, https, mailto and tel are
// opened, and a mailto link loses its attach and attachment fields, which
// would make the mail program attach a local file.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw::plugins {

// The link as it will be handed over (parsed and serialised, a mailto link
// without attach and attachment fields), or why not.
Result<std::string> checked_open_target(std::string_view link);
// The argument vector that opens `link`.
Result<std::vector<std::string>> open_command(std::string_view link);
// Starts the opener and does not wait for it.
Status open_external(std::string_view link);

// Command "open" with `path`; every other command of the plug-in is refused.
Plugin shell_plugin();

}  // namespace halvrin::fw::plugins
