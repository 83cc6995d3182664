// The folder list of an account: LIST (with SPECIAL-USE, else plain), the
// message and unseen counts of every selectable folder by pipelined STATUS,
// and the order in which the pages show folders.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/message.hpp"

#include <vector>

namespace halvrin::mail {

// Leaves the selected mailbox as it was. Errors: "LIST failed: {}" and the
// exchange's transport errors. Names are exactly as the server listed them
// (a name sent as a literal included): pages send them back unchanged, and
// mailbox_display_name gives the form people read.
rt::Task<Result<std::vector<Folder>>> imap_list_folders(ImapSession& s);

// Role first (inbox, sent, drafts, archive, junk, trash, flagged, all, then
// the rest), then the fully lower-cased display names in code point order.
bool compare_folders(const Folder& a, const Folder& b);
// Stable: folders that compare equal keep the server's order.
void sort_folders(std::vector<Folder>& folders);

}  // namespace halvrin::mail
