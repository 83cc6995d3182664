// The commands whose subsystems are built, wired into the dispatcher. Start-up
// calls this once before the application runs; a subsystem that lands later
// adds its commands here.
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace halvrin::app::ipc {

// Registers: default_base_domain, get_system_info, get_credentials,
// store_credentials, delete_credentials, chat_vault_get, chat_vault_set and
// chat_vault_delete. Fails only when the table and this list disagree.
Status register_available_handlers(Dispatcher& dispatcher);

}  // namespace halvrin::app::ipc
