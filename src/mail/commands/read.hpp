// The read-only commands: a folder's messages a page at a time (newest UID
// first), one message parsed, its raw source, one attachment or inline part.
// None sets a flag: every fetch peeks. Each answers its JSON text.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::mail {

// A pageSize of 0 counts as 1, one above 200 as 200.
std::uint32_t effective_page_size(std::uint32_t page_size);
// The UIDs of page `page`: `uids` newest (highest) first, `page` x size
// skipped (held at 2^32 - 1), at most size taken.
std::vector<std::uint32_t> page_of_uids(std::vector<std::uint32_t> uids, std::uint32_t page, std::uint32_t page_size);

// SELECT, UID SEARCH ALL, the page's headers. "SELECT {} failed: {}",
// "UID SEARCH failed: {}", "UID FETCH headers failed: {}".
rt::Task<Result<std::vector<MessageHeader>>> list_message_page(ImapSession& s, std::string_view folder,
                                                               std::uint32_t page, std::uint32_t page_size);

// The commands, each in the account command frame (frame.hpp).
rt::Task<Result<std::string>> mail_list_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string folder, std::uint32_t page, std::uint32_t page_size);
rt::Task<Result<std::string>> mail_fetch_message(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string folder, std::uint32_t uid);
// The raw message as a JSON string of its Base64.
rt::Task<Result<std::string>> mail_fetch_raw(const AccountConfig& account, const MailSecrets& secrets,
                                             std::string folder, std::uint32_t uid);

// Which part mail_fetch_attachment answers: the first of content id, part id
// (each when not empty) and index that is given.
struct AttachmentSelector {
    std::optional<std::uint64_t> index;
    std::optional<std::string> part_id;
    std::optional<std::string> content_id;
};
// The part's decoded content as a JSON string of its Base64. Without a
// selector: "index, part_id oder content_id erforderlich" (after the session
// opened, before anything is fetched).
rt::Task<Result<std::string>> mail_fetch_attachment(const AccountConfig& account, const MailSecrets& secrets,
                                                    std::string folder, std::uint32_t uid, AttachmentSelector which);

}  // namespace halvrin::mail
