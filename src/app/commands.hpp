// The shell's own commands in the dispatcher: the reachability checks, the
// window commands and tray_device_status.
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace halvrin::app {

Status register_shell_commands(ipc::Dispatcher& dispatcher);

}  // namespace halvrin::app
