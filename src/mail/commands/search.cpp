/*
 * Turns a query into a JSON list of hits, doing all the mail work over one IMAP session.
 * mail_search settles the limit and runs search_walk inside with_account_session; search_walk
 * picks the folders and, for each, gets the UIDs from search_folder and then fetches their
 * headers. These steps share the session's selected folder, so the search and the fetch for one
 * folder must stay together.
 */
#include "mail/commands/search.hpp"

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "mail/commands/frame.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/folders.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/search_criteria.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <algorithm>
#include <functional>

namespace halvrin::mail {
namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::commands";

// SELECT and UID SEARCH in one folder: its UIDs newest first.
rt::Task<Result<std::vector<std::uint32_t>>> search_folder(ImapSession& s, const std::string& folder,
                                                           const SearchQuery& query) {
    if (auto sel = co_await imap_select(s, folder); !sel) co_return fail(std::move(sel).error());
    const auto criteria = build_search_criteria(query);
    auto r = co_await imap_run_command_with_literals(s, "UID SEARCH", criteria, keep_untagged(UntaggedKind::search));
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("UID SEARCH failed: " + r->status);
    auto uids = imap_search_collect(r->untagged);
    // UIDs grow as messages are added to a folder, so descending order puts the newest first and
    // the cut in search_walk drops the oldest.
    std::sort(uids.begin(), uids.end(), std::greater<>());
    co_return uids;
}

rt::Task<Result<std::vector<SearchHit>>> search_walk(ImapSession& s, const SearchQuery& query, std::uint32_t limit) {
    std::vector<std::string> folders;
    // An absent name, an empty one and "all" each lead to the full listing.
    if (query.folder && !query.folder->empty() && *query.folder != "all") {
        folders.push_back(*query.folder);
    } else {
        auto listed = co_await imap_list_folders(s);
        if (!listed) co_return fail(std::move(listed).error());
        folders = selectable_folder_names(std::move(*listed));
    }
    std::vector<SearchHit> hits;
    for (const auto& folder : folders) {
        // Stopping here also keeps the unsigned subtraction below from wrapping around.
        if (hits.size() >= limit) break;
        auto uids = co_await search_folder(s, folder, query);
        if (!uids) {
            log::warn(kTarget, "mail_search: {}: {}", folder, uids.error());
            continue;
        }
        // With limit 100, 70 hits so far and 50 UIDs, the list is cut to 30 before any header is
        // fetched.
        if (uids->size() > limit - hits.size()) uids->resize(limit - hits.size());
        // Relies on the folder search_folder selected still being the current one, since a UID has
        // meaning only within its folder.
        auto headers = co_await imap_fetch_headers(s, *uids);
        if (!headers) co_return fail(std::move(headers).error());
        for (auto& h : *headers) hits.push_back(SearchHit{folder, std::move(h)});
    }
    co_return hits;
}

}  // namespace

std::uint32_t effective_search_limit(std::optional<std::uint32_t> limit) {
    // A given 0 becomes 1 and 9999 becomes 500.
    return limit ? std::clamp<std::uint32_t>(*limit, 1, 500) : 100;
}

std::vector<std::string> selectable_folder_names(std::vector<Folder> folders) {
    std::vector<std::string> names;
    for (auto& f : folders) {
        const bool noselect = std::any_of(f.attributes.begin(), f.attributes.end(), [](const std::string& a) {
            return a.size() == 9 && ascii_iequals(a, "\\Noselect");
        });
        if (!noselect) names.push_back(std::move(f.name));
    }
    return names;
}

std::string serialize_search_hits(const std::vector<SearchHit>& hits) {
    std::string out = "[";
    for (const auto& hit : hits) {
        // The opening bracket alone makes the size 1, so the first hit gets no comma before it.
        if (out.size() > 1) out += ',';
        json::ObjectWriter obj(out);
        obj.open().field("folder", hit.folder);
        serialize_message_header_fields(hit.header, obj);
        obj.close();
    }
    out += ']';
    return out;
}

rt::Task<Result<std::string>> mail_search(const AccountConfig& account, const MailSecrets& secrets, SearchQuery query,
                                          std::optional<std::uint32_t> limit) {
    const std::uint32_t effective = effective_search_limit(limit);
    // The lambda refers to query and effective in this coroutine's frame, which stays alive
    // because the call is awaited right here.
    auto hits = co_await with_account_session<std::vector<SearchHit>>(
        account, secrets, [&](ImapSession& s) { return search_walk(s, query, effective); });
    if (!hits) co_return fail(std::move(hits).error());
    co_return serialize_search_hits(*hits);
}

}  // namespace halvrin::mail
