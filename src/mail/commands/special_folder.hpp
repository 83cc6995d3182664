// The account's folder for a role: Trash for deletes, Sent for the copy of a
// sent message, Drafts for the draft removed after sending. Always one of the
// person's own folders: a colleague's or a shared folder of the same name is
// never taken, and never filled.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// One LIST (with SPECIAL-USE, else plain; no STATUS: only names and roles
// are needed) and the namespaces (asked once per session), the person's own
// folders in the listing's order (imap/folders.hpp). The first of them that
// the server marks with the special-use attribute of `special_use`
// ("trash", "sent", "drafts"); else the first whose name gives it that role;
// else the first whose name as people read it, inside its namespace, equals
// `name` in ASCII case-insensitive comparison; else `name` in the person's
// first namespace ("INBOX.Trash" where that is "INBOX."). A found name comes
// back exactly as the server listed it. "LIST failed: {}" and the exchange's
// transport errors; nothing else fails.
rt::Task<Result<std::string>> find_special_folder(ImapSession& s, std::string_view special_use, std::string_view name);

// The choice of find_special_folder among listed folders (roles as the LIST
// parser gave them) and the server's namespaces.
std::string choose_special_folder(std::vector<Folder> folders, const Namespaces& namespaces,
                                  std::string_view special_use, std::string_view name);

}  // namespace halvrin::mail
