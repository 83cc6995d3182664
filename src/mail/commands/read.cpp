/*
 * Answers the read commands by running one piece of IMAP work inside with_account_session and
 * turning its result into JSON text. Listing selects the folder, searches all UIDs, cuts out one
 * page and fetches headers for that page only. An attachment is taken out of the complete raw
 * message, which is fetched first. Errors pass through unchanged, and for messages and lists the
 * JSON is built only after the session has been given back.
 */
#include "mail/commands/read.hpp"

#include "core/crypto/base64.hpp"
#include "core/json/json.hpp"
#include "mail/commands/frame.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/select.hpp"
#include "mail/mime/message.hpp"
#include "mail/model/message.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace halvrin::mail {
namespace {

std::string json_string(std::string_view bytes) {
    std::string out;
    // Message bytes need not be valid UTF-8; their Base64 form is plain ASCII and fits in a JSON
    // string whatever they hold.
    json::write_string(out, crypto::base64_encode(bytes));
    return out;
}

rt::Task<Result<std::string>> fetch_part(ImapSession& s, std::string_view folder, std::uint32_t uid,
                                         const AttachmentSelector& which) {
    // An empty id counts as absent and lets the next selector decide: content_id "" with part_id
    // "2" looks up part 2.
    const bool by_cid = which.content_id && !which.content_id->empty();
    const bool by_part = which.part_id && !which.part_id->empty();
    if (!by_cid && !by_part && !which.index) co_return fail("index, part_id oder content_id erforderlich");
    auto raw = co_await imap_fetch_raw(s, folder, uid);
    if (!raw) co_return fail(std::move(raw).error());
    // Only the chosen lookup runs. A content id that finds nothing is an error even when an index
    // was given as well. The index is clamped before narrowing: with a 32-bit size_t, 2^32 would
    // otherwise become 0 and pick a different part.
    Result<std::string> part = by_cid    ? attachment_by_content_id(raw->raw, *which.content_id)
                               : by_part ? attachment_by_part_id(raw->raw, *which.part_id)
                                         : attachment_by_index(raw->raw, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                             *which.index, std::numeric_limits<std::size_t>::max())));
    if (!part) co_return fail(std::move(part).error());
    co_return json_string(*part);
}

}  // namespace

std::uint32_t effective_page_size(std::uint32_t page_size) { return std::clamp<std::uint32_t>(page_size, 1, 200); }

// Pages count from 0. With UIDs 3, 5, 8, 9, 12 and size 2, the order becomes 12, 9, 8, 5, 3; page
// 1 skips two and gives 8, 5, and page 2 skips four and gives just 3.
std::vector<std::uint32_t> page_of_uids(std::vector<std::uint32_t> uids, std::uint32_t page, std::uint32_t page_size) {
    // Servers answer SEARCH in ascending order: turning that round is all the
    // work then (a mailbox of 100,000 messages is listed page by page).
    if (std::is_sorted(uids.begin(), uids.end())) {
        std::reverse(uids.begin(), uids.end());
    } else {
        std::sort(uids.begin(), uids.end(), std::greater<>());
    }
    // Widened before multiplying: page 2^31 with size 2 would wrap to 0 in 32 bits and return the
    // first page again.
    const std::uint64_t skip64 = static_cast<std::uint64_t>(page) * page_size;
    const std::uint64_t skip = std::min<std::uint64_t>(skip64, std::numeric_limits<std::uint32_t>::max());
    // Past the end gives an empty page, and it also keeps the unsigned `uids.size() - skip` below
    // from wrapping.
    if (skip >= uids.size()) return {};
    const auto first = uids.begin() + static_cast<std::ptrdiff_t>(skip);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(page_size, uids.size() - skip));
    return std::vector<std::uint32_t>(first, last);
}

rt::Task<Result<std::vector<MessageHeader>>> list_message_page(ImapSession& s, std::string_view folder,
                                                               std::uint32_t page, std::uint32_t page_size) {
    if (auto sel = co_await imap_select(s, folder); !sel) co_return fail(std::move(sel).error());
    UntaggedKeep keep = keep_untagged(UntaggedKind::search);
    auto r = co_await imap_run_command(s, "UID SEARCH ALL", keep);
    if (!r) co_return fail(std::move(r).error());
    // The command can be answered and still be refused, so the tagged status is checked apart from
    // the failure above.
    if (!r->ok) co_return fail("UID SEARCH failed: " + r->status);
    // The search runs anew for each page, so a message that arrives between two calls shifts the
    // later pages by one.
    const auto uids = page_of_uids(imap_search_collect(r->untagged), page, effective_page_size(page_size));
    co_return co_await imap_fetch_headers(s, uids);
}

rt::Task<Result<std::string>> mail_list_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string folder, std::uint32_t page, std::uint32_t page_size) {
    // The work may run a second time on a fresh session, so the lambda must leave its captures
    // intact and not move `folder` out. Capturing by reference holds because this coroutine's
    // frame stays alive while it awaits the result.
    auto headers = co_await with_account_session<std::vector<MessageHeader>>(
        account, secrets, [&](ImapSession& s) { return list_message_page(s, folder, page, page_size); });
    if (!headers) co_return fail(std::move(headers).error());
    std::string out;
    serialize_message_header_list(*headers, out);
    co_return out;
}

rt::Task<Result<std::string>> mail_fetch_message(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string folder, std::uint32_t uid) {
    auto body = co_await with_account_session<MessageBody>(
        account, secrets, [&](ImapSession& s) { return imap_fetch_message(s, folder, uid); });
    if (!body) co_return fail(std::move(body).error());
    std::string out;
    serialize_message_body(*body, out);
    co_return out;
}

rt::Task<Result<std::string>> mail_fetch_raw(const AccountConfig& account, const MailSecrets& secrets,
                                             std::string folder, std::uint32_t uid) {
    auto raw = co_await with_account_session<FetchedMessage>(
        account, secrets, [&](ImapSession& s) { return imap_fetch_raw(s, folder, uid); });
    if (!raw) co_return fail(std::move(raw).error());
    co_return json_string(raw->raw);
}

rt::Task<Result<std::string>> mail_fetch_attachment(const AccountConfig& account, const MailSecrets& secrets,
                                                    std::string folder, std::uint32_t uid, AttachmentSelector which) {
    // fetch_part already gives the JSON text, so the result is passed on as it is. It borrows
    // `which` and `folder` from this frame, and a retry reads both again.
    co_return co_await with_account_session<std::string>(
        account, secrets, [&](ImapSession& s) { return fetch_part(s, folder, uid, which); });
}

}  // namespace halvrin::mail
