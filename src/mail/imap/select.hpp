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

// A mailbox name as one command argument, an IMAP quoted string. Names come
// from the folder list and go back exactly as the server listed them (no
// decoding and encoding on the way, which would name another mailbox when a
// server lists raw UTF-8 or a bare "&"); a name a person typed is turned
// into the listed form with mutf7_encode first. A name that cannot be
// carried on a command line (control characters) is refused here, before
// anything is sent.
Result<std::string> imap_mailbox_arg(std::string_view name);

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
