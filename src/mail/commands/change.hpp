// Changing messages: flags, move, copy, delete (to the trash, or flagged
// and removed). UID lists of any length go out in batches whose command
// lines stay within the server's line limit (imap/changes.hpp); the new
// UIDs of all batches are joined.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace halvrin::mail {

// The answer of move, copy and delete: {"affected":n,"newUids":[…]}, n the
// number of UIDs in the request (duplicates included).
struct TransferResult {
    std::uint32_t affected = 0;
    std::vector<std::uint32_t> new_uids;

    bool operator==(const TransferResult&) const = default;
};
std::string serialize_transfer_result(const TransferResult& r);

// The trash folder first (find_special_folder "trash"/"Trash", even for a
// permanent delete or no UIDs; its failure ends the call before anything
// changes). Permanent, or the folder is the trash (ASCII case-insensitive,
// same length): \Deleted and UID EXPUNGE, no new UIDs. Otherwise a move to
// the trash, whose new UIDs are the result. The session stays open.
rt::Task<Result<std::vector<std::uint32_t>>> delete_or_trash_messages(ImapSession& s, std::string folder,
                                                                      std::vector<std::uint32_t> uids,
                                                                      bool permanent);

// The commands, each in the account command frame.
rt::Task<Result<std::string>> mail_set_flag(const AccountConfig& account, const MailSecrets& secrets,
                                            std::string folder, std::uint32_t uid, std::string flag, bool add);
// Answers the number of UIDs asked for.
rt::Task<Result<std::string>> mail_store_flags(const AccountConfig& account, const MailSecrets& secrets,
                                               std::string folder, std::vector<std::uint32_t> uids,
                                               std::vector<std::string> flags, bool add);
// Answers null; the new UID is dropped.
rt::Task<Result<std::string>> mail_move_message(const AccountConfig& account, const MailSecrets& secrets,
                                                std::string src, std::string dst, std::uint32_t uid);
rt::Task<Result<std::string>> mail_move_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string src, std::string dst, std::vector<std::uint32_t> uids);
rt::Task<Result<std::string>> mail_copy_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string src, std::string dst, std::vector<std::uint32_t> uids);
rt::Task<Result<std::string>> mail_delete_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                   std::string folder, std::vector<std::uint32_t> uids,
                                                   bool permanent);

}  // namespace halvrin::mail
