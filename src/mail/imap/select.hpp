// Mailbox names on the wire and mailbox selection.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/parse/imap_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// A mailbox name as one command argument: in modified UTF-7 unless the
// session enabled UTF-8, then as an IMAP quoted string. A name that cannot be
// carried on a command line (control characters) is refused here, before
// anything is sent.
Result<std::string> imap_mailbox_arg(const ImapSession& s, std::string_view name);

// A mailbox name as the server wrote it, for showing and for sending back:
// decoded from modified UTF-7 unless the session enabled UTF-8; a name that
// is not valid modified UTF-7 stays as it is.
std::string imap_mailbox_from_wire(const ImapSession& s, std::string_view wire_name);

// Selects the mailbox unless it is the selected one already (exact bytes).
// A refusal clears the selection: "SELECT {} failed: {}".
rt::Task<Status> imap_select(ImapSession& s, std::string_view mailbox);

// What the caller knows of the mailbox from an earlier synchronisation.
struct KnownMailboxState {
    std::uint32_t uidvalidity = 0;
    std::uint64_t highestmodseq = 0;
};

// SELECT with change data: QRESYNC with the known state when QRESYNC is
// enabled on the session, else CONDSTORE when the server lists it, else a
// plain SELECT. Always sent, even when the mailbox is selected already.
rt::Task<Result<SelectInfo>> imap_select_condstore(ImapSession& s, std::string_view mailbox,
                                                   std::optional<KnownMailboxState> known);

}  // namespace halvrin::mail
