// The folder commands: create, rename, delete, status, expunge, and append
// a finished message. A new name (create, the target of a rename) is what a
// person typed and goes out in modified UTF-7; every other name goes back
// exactly as the server listed it. Failure texts show names as the page sent
// them.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"
#include "mail/model/folder_status.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// CREATE, then SUBSCRIBE whatever it answers. "CREATE {} failed: {}".
rt::Task<Status> imap_create_folder(ImapSession& s, std::string_view name);
// RENAME, then UNSUBSCRIBE the old and SUBSCRIBE the new name, whatever they
// answer. "RENAME {} failed: {}" (the old name).
rt::Task<Status> imap_rename_folder(ImapSession& s, std::string_view from, std::string_view to);
// UNSUBSCRIBE whatever it answers, then DELETE. "DELETE {} failed: {}".
rt::Task<Status> imap_delete_folder(ImapSession& s, std::string_view name);
// STATUS (MESSAGES UNSEEN) without selecting. "STATUS {} failed: {}",
// "STATUS response missing".
rt::Task<Result<FolderStatus>> imap_folder_status(ImapSession& s, std::string_view folder);

// The commands, each in the account command frame.
rt::Task<Result<std::string>> mail_folder_create(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string name);
rt::Task<Result<std::string>> mail_folder_rename(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string from, std::string to);
rt::Task<Result<std::string>> mail_folder_delete(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string name);
rt::Task<Result<std::string>> mail_folder_status(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string folder);
rt::Task<Result<std::string>> mail_expunge(const AccountConfig& account, const MailSecrets& secrets,
                                           std::string folder);
// `raw_base64` trimmed of Unicode white space and decoded strictly before
// any connection ("raw_base64 ungueltig: {}"); answers the APPENDUID or null.
rt::Task<Result<std::string>> mail_append(const AccountConfig& account, const MailSecrets& secrets,
                                          std::string folder, std::string raw_base64,
                                          std::vector<std::string> flags);

}  // namespace halvrin::mail
