/*
 * Asks the server for an account's mailboxes, their namespaces and their message counts, and puts
 * the result in display order. imap_list_folders builds on imap_list_mailboxes, which runs LIST
 * and then imap_namespaces, whose answer decides which folders keep their special-use role. The
 * STATUS commands follow in one batch, and their answers are joined to the folders by mailbox
 * name. A transport error ends the whole call, while a refused STATUS leaves that folder's counts
 * at zero.
 */
#include "mail/imap/folders.hpp"

#include "core/text/text.hpp"
#include "mail/imap/auth.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/namespaces.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <algorithm>
#include <numeric>

namespace halvrin::mail {
namespace {

// The name as people read it, with the full Unicode lower-case mapping
// (final sigma included), as UTF-8.
std::string lower_key(const std::string& name) { return text::lower_case(mailbox_display_name(name)); }

constexpr UntaggedKeep kListAnswers = keep_untagged(UntaggedKind::list);
constexpr UntaggedKeep kStatusAnswers = keep_untagged(UntaggedKind::status);
constexpr UntaggedKeep kNamespaceAnswers = keep_untagged(UntaggedKind::namespaces);

}  // namespace

// Lower-cases both names on each call where the ranks tie, so sort_folders works from prepared
// keys instead of calling this. A change to the order here has to be made there too.
bool compare_folders(const Folder& a, const Folder& b) {
    const int ra = special_use_rank(a.special_use);
    const int rb = special_use_rank(b.special_use);
    if (ra != rb) return ra < rb;
    // std::string compares as unsigned bytes: code point order for UTF-8.
    return lower_key(a.name) < lower_key(b.name);
}

void sort_folders(std::vector<Folder>& folders) {
    if (folders.size() < 2) return;
    struct Key {
        int rank;
        std::string lower;
    };
    // One key per folder, at the same index, so that name decoding and case mapping run once per
    // folder and not once per comparison.
    std::vector<Key> keys;
    keys.reserve(folders.size());
    for (const auto& f : folders) keys.push_back({special_use_rank(f.special_use), lower_key(f.name)});
    // Indexes are sorted, not folders, so keys and folders stay aligned during the sort. With
    // equal ranks, the names "b", "A", "c" give the order 1, 0, 2.
    std::vector<std::size_t> order(folders.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (keys[x].rank != keys[y].rank) return keys[x].rank < keys[y].rank;
        return keys[x].lower < keys[y].lower;
    });
    std::vector<Folder> sorted;
    sorted.reserve(folders.size());
    for (auto i : order) sorted.push_back(std::move(folders[i]));
    folders = std::move(sorted);
}

rt::Task<Result<Namespaces>> imap_namespaces(ImapSession& s) {
    if (s.namespaces) co_return *s.namespaces;
    auto offered = co_await imap_capability(s, "NAMESPACE");
    // A refused CAPABILITY tells nothing; a broken exchange ends the call.
    if (!offered && !offered.error().starts_with("CAPABILITY failed: ")) co_return fail(std::move(offered).error());
    Namespaces found;
    if (offered && *offered) {
        auto r = co_await imap_run_command(s, "NAMESPACE", kNamespaceAnswers);
        if (!r) co_return fail(std::move(r).error());
        for (const auto& u : r->untagged) {
            if (!r->ok) break;
            if (auto ns = parse_namespace_response(u)) {
                found = std::move(*ns);
                break;
            }
        }
    }
    // An empty result is stored as well, so a server that lacks NAMESPACE or refused it is not
    // asked again in this session.
    s.namespaces = found;
    co_return found;
}

rt::Task<Result<Mailboxes>> imap_list_mailboxes(ImapSession& s) {
    auto listed = co_await imap_run_command(s, "LIST \"\" \"*\" RETURN (SPECIAL-USE)", kListAnswers);
    if (!listed) co_return fail(std::move(listed).error());
    if (!listed->ok) {
        // A server that does not know the RETURN option refuses the first form; the plain form
        // asks for the same mailboxes.
        listed = co_await imap_run_command(s, "LIST \"\" \"*\"", kListAnswers);
        if (!listed) co_return fail(std::move(listed).error());
        if (!listed->ok) co_return fail("LIST failed: " + listed->status);
    }
    Mailboxes out;
    for (const auto& r : listed->untagged) {
        if (auto f = parse_list_response(r)) {
            f->unseen = 0;
            f->total = 0;
            out.folders.push_back(std::move(*f));
        }
    }
    auto ns = co_await imap_namespaces(s);
    if (!ns) co_return fail(std::move(ns).error());
    out.namespaces = std::move(*ns);
    keep_personal_roles(out.folders, out.namespaces);
    co_return out;
}

rt::Task<Result<std::vector<Folder>>> imap_list_folders(ImapSession& s) {
    auto listed = co_await imap_list_mailboxes(s);
    if (!listed) co_return fail(std::move(listed).error());
    // Names stay exactly as listed: they go back to the server so.
    std::vector<Folder> folders = std::move(listed->folders);

    // All STATUS lines go out before any answer is read: one round trip.
    std::vector<std::string> tags;
    for (const auto& f : folders) {
        if (!folder_is_selectable(f)) continue;
        auto arg = imap_mailbox_arg(f.name);
        if (!arg) continue;  // cannot be sent; it keeps 0 and 0
        std::string tag = imap_next_tag(s);
        auto sent = co_await imap_send_line(s, tag + " STATUS " + *arg + " (MESSAGES UNSEEN)");
        if (!sent) co_return fail(std::move(sent).error());
        tags.push_back(std::move(tag));
    }
    // Tags are read in the order they were sent. Reading for one tag drops the completion of any
    // other, so taking the second tag first would lose the first one's completion, and the later
    // wait for it would end in an error.
    for (const auto& tag : tags) {
        auto r = co_await imap_read_until_tagged(s, tag, kStatusAnswers);
        if (!r) co_return fail(std::move(r).error());
        // Answered NO or BAD: the folder keeps 0 and 0.
        for (const auto& u : r->untagged) {
            auto st = parse_status_response(u);
            if (!st) continue;
            // Matched by name and not by tag, since the spelling may differ from the one in the
            // LIST answer. A name that is not in the list is ignored.
            auto it = std::find_if(folders.begin(), folders.end(),
                                   [&](const Folder& f) { return same_mailbox(f.name, st->name); });
            if (it == folders.end()) continue;
            it->total = st->messages;
            it->unseen = st->unseen;
        }
    }

    sort_folders(folders);
    co_return folders;
}

}  // namespace halvrin::mail
