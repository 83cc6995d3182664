// The account's folder for a role: Trash for deletes, Sent for the copy of a
// sent message, Drafts for the draft removed after sending.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"

#include <string>
#include <string_view>

namespace halvrin::mail {

// One LIST (with SPECIAL-USE, else plain; no STATUS: only names and roles
// are needed), the folders in the listing's order (imap/folders.hpp). The
// first folder whose special use is `special_use` ("trash", "sent",
// "drafts"); else the first whose name as people read it equals `name` in
// ASCII case-insensitive comparison; else `name` itself. The name comes back
// exactly as the server listed it. "LIST failed: {}" and the exchange's
// transport errors; nothing else fails.
rt::Task<Result<std::string>> find_special_folder(ImapSession& s, std::string_view special_use, std::string_view name);

}  // namespace halvrin::mail
