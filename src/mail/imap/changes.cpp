#include "mail/imap/changes.hpp"

#include "mail/imap/auth.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/flags.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace halvrin::mail {
namespace {

// The flags in IMAP form joined by blanks, or the refusal of the first one
// that cannot stand in a command line.
Result<std::string> flag_list(const std::vector<std::string>& flags) {
    std::string joined;
    for (const auto& f : flags) {
        std::string name = imap_flag_name(f);
        if (!is_valid_flag_name(name)) return fail(fmt::format("invalid flag name {:?}", f));
        if (!joined.empty()) joined += ' ';
        joined += name;
    }
    return joined;
}

bool begins_bad(std::string_view status) { return ascii_upper(status.substr(0, 3)) == "BAD"; }

}  // namespace

rt::Task<Status> imap_store_flags(ImapSession& s, std::string_view folder, std::span<const std::uint32_t> uids,
                                  const std::vector<std::string>& flags, bool add) {
    if (uids.empty() || flags.empty()) co_return Status{};
    auto names = flag_list(flags);
    if (!names) co_return fail(std::move(names).error());
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return selected;
    for (const auto& batch : uid_batches(uids)) {
        auto r = co_await imap_run_command(
            s, fmt::format("UID STORE {} {} ({})", batch.set, add ? "+FLAGS" : "-FLAGS", *names), keep_untagged());
        if (!r) co_return fail(std::move(r).error());
        if (!r->ok) co_return fail("UID STORE failed: " + r->status);
    }
    co_return Status{};
}

namespace {

// The destination as a command argument, once the source folder is selected.
rt::Task<Result<std::string>> transfer_target(ImapSession& s, std::string_view folder,
                                               std::string_view destination) {
    auto dest = imap_mailbox_arg(destination);
    if (!dest) co_return fail(std::move(dest).error());
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return fail(std::move(selected).error());
    co_return std::move(*dest);
}

}  // namespace

rt::Task<Result<std::vector<std::uint32_t>>> imap_copy(ImapSession& s, std::string_view folder,
                                                       std::span<const std::uint32_t> uids,
                                                       std::string_view destination) {
    std::vector<std::uint32_t> created;
    if (uids.empty()) co_return created;
    auto dest = co_await transfer_target(s, folder, destination);
    if (!dest) co_return fail(std::move(dest).error());
    for (const auto& batch : uid_batches(uids)) {
        auto r = co_await imap_run_command(s, "UID COPY " + batch.set + " " + *dest, keep_untagged());
        if (!r) co_return fail(std::move(r).error());
        if (!r->ok) co_return fail("UID COPY failed: " + r->status);
        auto uids_here = parse_copyuid(r->status);
        created.insert(created.end(), uids_here.begin(), uids_here.end());
    }
    co_return created;
}

rt::Task<Result<std::vector<std::uint32_t>>> imap_move(ImapSession& s, std::string_view folder,
                                                       std::span<const std::uint32_t> uids,
                                                       std::string_view destination) {
    std::vector<std::uint32_t> created;
    if (uids.empty()) co_return created;
    auto dest = co_await transfer_target(s, folder, destination);
    if (!dest) co_return fail(std::move(dest).error());
    for (const auto& batch : uid_batches(uids)) {
        auto r = co_await imap_run_command(s, "UID MOVE " + batch.set + " " + *dest, keep_untagged(UntaggedKind::ok));
        if (!r) co_return fail(std::move(r).error());
        if (r->ok) {
            std::vector<std::uint32_t> moved;
            for (const auto& u : r->untagged) {
                moved = parse_copyuid(u.text);
                if (!moved.empty()) break;
            }
            if (moved.empty()) moved = parse_copyuid(r->status);
            created.insert(created.end(), moved.begin(), moved.end());
            continue;
        }
        if (!begins_bad(r->status)) co_return fail("UID MOVE failed: " + r->status);
        // No MOVE on this server: copy, mark deleted, remove these UIDs.
        auto copied = co_await imap_copy(s, folder, batch.uids, destination);
        if (!copied) co_return fail(std::move(copied).error());
        const std::vector<std::string> deleted = {"\\Deleted"};
        auto flagged = co_await imap_store_flags(s, folder, batch.uids, deleted, true);
        if (!flagged) co_return fail(std::move(flagged).error());
        auto removed = co_await imap_uid_expunge(s, folder, batch.uids);
        if (!removed) co_return fail(std::move(removed).error());
        created.insert(created.end(), copied->begin(), copied->end());
    }
    co_return created;
}

rt::Task<Status> imap_uid_expunge(ImapSession& s, std::string_view folder, std::span<const std::uint32_t> uids) {
    if (uids.empty()) co_return Status{};
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return selected;
    const std::set<std::uint32_t> wanted(uids.begin(), uids.end());
    for (const auto& batch : uid_batches(uids)) {
        auto r = co_await imap_run_command(s, "UID EXPUNGE " + batch.set, keep_untagged());
        if (!r) co_return fail(std::move(r).error());
        if (r->ok) continue;
        const std::string refusal = "UID EXPUNGE failed: " + r->status;
        // A plain EXPUNGE removes every message marked \Deleted. Use it only
        // when that is exactly what the caller asked for.
        auto uidplus = co_await imap_capability(s, "UIDPLUS");
        if (!uidplus) co_return fail(std::move(uidplus).error());
        if (*uidplus) co_return fail(refusal);
        auto found = co_await imap_run_command(s, "UID SEARCH DELETED", keep_untagged(UntaggedKind::search));
        if (!found) co_return fail(std::move(found).error());
        if (!found->ok) co_return fail(refusal);
        for (auto uid : imap_search_collect(found->untagged)) {
            if (!wanted.count(uid)) {
                co_return fail(refusal + " (other messages in the folder are marked \\Deleted; nothing removed)");
            }
        }
        co_return co_await imap_expunge(s, folder);
    }
    co_return Status{};
}

rt::Task<Status> imap_expunge(ImapSession& s, std::string_view folder) {
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return selected;
    auto r = co_await imap_run_command(s, "EXPUNGE", keep_untagged());
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("EXPUNGE failed: " + r->status);
    co_return Status{};
}

rt::Task<Result<std::optional<std::uint32_t>>> imap_append(ImapSession& s, std::string_view folder,
                                                           std::string_view message,
                                                           const std::vector<std::string>& flags) {
    auto names = flag_list(flags);
    if (!names) co_return fail(std::move(names).error());
    auto box = imap_mailbox_arg(folder);
    if (!box) co_return fail(std::move(box).error());
    std::string head = names->empty() ? "APPEND " + *box : "APPEND " + *box + " (" + *names + ")";
    std::vector<CommandPart> parts;
    parts.push_back(CommandPart::literal(std::string(message)));
    auto r = co_await imap_run_command_with_literals(s, head, parts, keep_untagged());
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("APPEND failed: " + r->status);
    co_return parse_appenduid(r->status);
}

}  // namespace halvrin::mail
