// Hands an address or a file to the desktop's default handler: "xdg-open"
// with the target as its one argument, started by argument vector, never
// through a command interpreter, and not waited for.
//
// Which targets may be handed over is the caller's policy (the shell-open
// plug-in allows web, mail and phone links only); this only refuses what
// xdg-open itself would misread.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvrin::platform {

// The argument vector that opens `target`. Refused: an empty target, one that
// starts with "-" (xdg-open would take it for an option and knows no "--"),
// and one holding a NUL character (it would be cut short).
Result<std::vector<std::string>> opener_argv(std::string_view target);

// Starts the opener for `target` and returns without waiting for it; the
// error is why it could not be started.
Status open_with_default_handler(std::string_view target);

}  // namespace halvrin::platform
