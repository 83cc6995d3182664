// Cached message headers (table `messages`) and bodies (table `bodies`) of
// one account: listing, paging, counting, mirroring flag changes, deleting,
// and storing bodies with a cap of 1000 per account.
//
// Every operation names its folder by the IMAP name and computes the folder
// id once. Operations that read a row and write it back run in one
// BEGIN IMMEDIATE transaction, so no other connection's write slips in
// between; the others that write several rows in one BEGIN DEFERRED.
#pragma once

#include "core/result.hpp"
#include "mail/cache/database.hpp"
#include "mail/model/message.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::cache {

inline constexpr std::int64_t kBodyCap = 1000;

// A message's flags as the server reported them.
struct FlagUpdate {
    std::uint32_t uid = 0;
    MessageFlags flags;
    std::vector<std::string> keywords;
};

struct ServerFlagsResult {
    std::uint32_t updated = 0;
    std::vector<std::uint32_t> missing;  // UIDs without a cached header, in update order
};

Result<std::string> seal_header_blob(BlobSealer& sealer, std::string_view context, const MessageHeader& h);
Result<MessageHeader> open_header_blob(const CacheCipher& c, std::string_view context, std::string_view sealed);
Result<MessageHeader> open_header_blob(const BlobOpener& opener, std::string_view context, std::string_view sealed);
// The same into a header the caller holds (partly written on failure).
Status open_header_blob(const BlobOpener& opener, std::string_view context, std::string_view sealed,
                        MessageHeader& out);
Result<std::optional<MessageHeader>> cache_get_header(sqlite3* db, const CacheCipher& c, std::string_view folder_id,
                                                      std::uint32_t uid);
Status cache_update_header(sqlite3* db, const CacheCipher& c, std::string_view folder_id, const MessageHeader& h);

Result<std::vector<std::uint32_t>> cache_list_uids(MailCache& cache, std::string_view folder);
Result<std::uint32_t> cache_put_headers(MailCache& cache, std::string_view folder,
                                        const std::vector<MessageHeader>& headers);
Result<ServerFlagsResult> cache_apply_server_flags(MailCache& cache, std::string_view folder,
                                                   const std::vector<FlagUpdate>& updates);
// Mirrors a flag change made offline into the cached headers of those UIDs.
Result<std::uint32_t> cache_set_flag(MailCache& cache, std::string_view folder, const std::vector<std::uint32_t>& uids,
                                     const std::vector<std::string>& flags, bool add);
Result<std::uint32_t> cache_delete_uids(MailCache& cache, std::string_view folder,
                                        const std::vector<std::uint32_t>& uids);
// Deletes the cached headers and bodies whose UIDs fall inside the ranges,
// however wide; the number of headers deleted.
Result<std::uint32_t> cache_delete_uid_ranges(MailCache& cache, std::string_view folder,
                                              const std::vector<UidRange>& ranges);
Result<std::uint32_t> cache_count_unseen(MailCache& cache, std::string_view folder);
Result<std::uint32_t> cache_count_messages(MailCache& cache, std::string_view folder);
// Highest UID first, skipping page * page_size rows (in 64 bits).
Result<std::vector<MessageHeader>> cache_page_headers(MailCache& cache, std::string_view folder, std::uint32_t page,
                                                      std::uint32_t page_size);
// The same by folder id, opening with `opener`.
Result<std::vector<MessageHeader>> cache_page_headers(sqlite3* db, const BlobOpener& opener, std::string_view folder_id,
                                                      std::uint32_t page, std::uint32_t page_size);
// A folder's header rows (uid, sealed header), highest UID first, skipping
// page * page_size rows (in 64 bits).
Result<sql::Stmt> prepare_header_page(sqlite3* db, std::string_view folder_id, std::uint32_t page,
                                      std::uint32_t page_size);
// Steps a statement whose columns 0 and 1 are a header row's uid and sealed
// header, opening each and handing its text to `take` (the text lasts until
// the next row).
Status open_header_rows(sql::Stmt& st, const BlobOpener& opener, std::string_view folder_id,
                        const std::function<Status(std::string_view text)>& take);
// A stored header's text read into `out`: quickly when it is in the writer's
// own layout, else by the general reader, which words any error.
Status read_header_text(std::string_view text, MessageHeader& out);
// A stored header's text as a page is sent it: the text itself when it is in
// the writer's own layout (is_compact_header), else written anew from what
// the general reader makes of it. Either way compact JSON of the header the
// general reader reads.
Status header_text_for_page(std::string_view text, std::string& out);
Result<std::optional<MessageBody>> cache_get_body(MailCache& cache, std::string_view folder, std::uint32_t uid);
Status cache_put_body(MailCache& cache, std::string_view folder, const MessageBody& body);

// The text with ASCII A to Z lowered, every other byte as it is (flag names,
// error texts).
std::string lower_ascii(std::string_view s);

// The snippet of a body text: white-space runs become one blank, ends
// trimmed, at most 160 characters.
std::string body_snippet(std::string_view text);

}  // namespace halvrin::mail::cache
