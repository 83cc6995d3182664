// The device commands: enrollment, device status and the mesh VPN
// (src/device). Registered here as the device subsystem provides them; until
// then each answers the table's "<name>: noch nicht verfügbar".
#include "app/commands/commands.hpp"

namespace halvrin::app::commands {

Status register_device_commands(Commands&) { return {}; }

}  // namespace halvrin::app::commands
