// The mail commands: sign-in and certificates, the groupware relay, the
// mailbox (list, read, search, flag, move, folders, send, watch, log out) and
// the offline store. Their handlers call into src/mail/commands and are
// registered here as the mail subsystem provides them; until then each
// answers the table's "<name>: noch nicht verfügbar".
#include "app/commands/commands.hpp"

namespace halvrin::app::commands {

Status register_mail_commands(Commands&) { return {}; }

}  // namespace halvrin::app::commands
