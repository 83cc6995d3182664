// Turning the server's answers about messages into records: a page of
// headers, search results, flag records, one whole message raw or parsed.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/message.hpp"
#include "mail/imap/wire/types.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// Headers of the given UIDs in the selected folder, in the caller's order
// (UIDs the server did not answer are left out; a second answer for one UID
// stands right after the first; unasked-for answers come last, in arrival
// order). Nothing is sent for an empty list. "UID FETCH headers failed: {}".
rt::Task<Result<std::vector<MessageHeader>>> imap_fetch_headers(ImapSession& s, std::span<const std::uint32_t> uids);

// The UIDs of the SEARCH answers among a reply's untagged responses, in order.
std::vector<std::uint32_t> imap_search_collect(const std::vector<ImapResponse>& untagged);
// The flag records of a reply's untagged FETCH responses, in order.
std::vector<FlagUpdate> imap_fetch_flags_collect(const std::vector<ImapResponse>& untagged);

// One message as the server stores it, with its flags and RFC822.SIZE.
// "UID FETCH body failed: {}", "message body not found".
rt::Task<Result<FetchedMessage>> imap_fetch_raw(ImapSession& s, std::string_view folder, std::uint32_t uid);
// The same, parsed ("could not parse message").
rt::Task<Result<MessageBody>> imap_fetch_message(ImapSession& s, std::string_view folder, std::uint32_t uid);

// Sequence sets for the UIDs (sorted, deduplicated, runs as "a:b"), cut so
// that no set is longer than max_chars: a command line stays within what
// servers accept however scattered the UIDs are.
struct UidBatch {
    std::string set;                  // "3:4,7"
    std::vector<std::uint32_t> uids;  // the UIDs it names, ascending
};
// At most max_uids UIDs per set as well: the server's work for one command
// (and the untagged lines it answers with) stays within what one command's
// time bound allows.
std::vector<UidBatch> uid_batches(std::span<const std::uint32_t> uids, std::size_t max_chars = 8000,
                                  std::size_t max_uids = SIZE_MAX);

}  // namespace halvrin::mail
