// Mailbox names on the wire and mailbox selection.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/wire/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// A mailbox name as it goes on the wire, one rule for every command: the
// name as the folder list gives it (printable ASCII, well-formed modified
// UTF-7) goes unchanged; any other name is the spelling people read (with
// characters outside ASCII, or a bare "&") and goes as modified UTF-7. So
// the listed "Entw&APw-rfe" and the decoded "Entwürfe" name the same
// mailbox, and so do "R&-D" and "R&D". (This client never enables UTF-8
// mailbox names, and servers refuse raw UTF-8 names without it.) A name
// with a control character stays as it is, for imap_mailbox_arg to refuse.
std::string imap_mailbox_wire(std::string_view name);

// The wire form of a mailbox name as one command argument, an IMAP quoted
// string. A name that cannot be carried on a command line (control
// characters) is refused here, before anything is sent.
Result<std::string> imap_mailbox_arg(std::string_view name);

// Whether two names (in either spelling) name the same mailbox.
bool same_mailbox(std::string_view a, std::string_view b);

// Selects the mailbox unless it is the selected one already (same_mailbox).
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
