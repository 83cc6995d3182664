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
// (a name sent as a literal included), and mailbox_display_name gives the
// form people read; roles only for the person's own folders
// (imap_list_mailboxes).
rt::Task<Result<std::vector<Folder>>> imap_list_folders(ImapSession& s);

// The server's namespaces: NAMESPACE where the server offers it, asked once
// per session (the answer is kept on the session); none known (every
// mailbox the person's own) where it does not, or refuses the command.
// Errors: the exchange's transport errors.
rt::Task<Result<Namespaces>> imap_namespaces(ImapSession& s);

// The mailboxes as LIST gives them (RETURN (SPECIAL-USE), else the plain
// form), in the server's order, with no counts; the roles of folders outside
// the person's own namespaces dropped. The namespaces come along.
struct Mailboxes {
    std::vector<Folder> folders;
    Namespaces namespaces;
};
rt::Task<Result<Mailboxes>> imap_list_mailboxes(ImapSession& s);

// Role first (inbox, sent, drafts, archive, junk, trash, flagged, all, then
// the rest), then the fully lower-cased display names in code point order.
bool compare_folders(const Folder& a, const Folder& b);
// Stable: folders that compare equal keep the server's order.
void sort_folders(std::vector<Folder>& folders);

}  // namespace halvrin::mail
