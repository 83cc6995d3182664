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

// Every command line of a batched command, tag and CRLF included, stays
// within this many bytes, whatever else (a flag list, a mailbox name) the
// line carries beside its UID set.
constexpr std::size_t kMaxCommandLine = 8 * 1024;
constexpr std::size_t kTagAllowance = 16;  // "A" and the counter, a blank
// And at most this many messages per command: a slow server moving 100,000
// messages in one command may not answer within one command's time bound.
constexpr std::size_t kMaxUidsPerCommand = 5000;

// The room left for the UID set on a line whose other parts take `rest`
// bytes; an error when not even one range fits.
Result<std::size_t> set_room(std::string_view command, std::size_t rest) {
    constexpr std::size_t kLeast = 24;  // "4294967294:4294967295" and a little
    if (rest + kTagAllowance + 2 + kLeast > kMaxCommandLine) {
        return fail(fmt::format("{}: command line too long ({} bytes besides the UIDs)", command, rest));
    }
    return kMaxCommandLine - rest - kTagAllowance - 2;
}

// A batch's answer carries about one untagged response per UID (FETCH after
// a STORE, EXPUNGE after a MOVE): the bound grows with the batch.
UntaggedKeep per_uid_answers(const UidBatch& batch, UntaggedKeep keep = keep_untagged()) {
    keep.max_count += batch.uids.size();
    return keep;
}

}  // namespace

rt::Task<Status> imap_store_flags(ImapSession& s, std::string_view folder, std::span<const std::uint32_t> uids,
                                  const std::vector<std::string>& flags, bool add) {
    if (uids.empty() || flags.empty()) co_return Status{};
    auto names = flag_list(flags);
    if (!names) co_return fail(std::move(names).error());
    const std::string_view op = add ? "+FLAGS" : "-FLAGS";
    auto room = set_room("UID STORE", std::string_view("UID STORE  +FLAGS ()").size() + names->size());
    if (!room) co_return fail(std::move(room).error());
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return selected;
    for (const auto& batch : uid_batches(uids, *room, kMaxUidsPerCommand)) {
        auto r = co_await imap_run_command(s, fmt::format("UID STORE {} {} ({})", batch.set, op, *names),
                                           per_uid_answers(batch));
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
    auto room = set_room("UID COPY", std::string_view("UID COPY  ").size() + dest->size());
    if (!room) co_return fail(std::move(room).error());
    for (const auto& batch : uid_batches(uids, *room, kMaxUidsPerCommand)) {
        auto r = co_await imap_run_command(s, "UID COPY " + batch.set + " " + *dest, per_uid_answers(batch));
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
    auto room = set_room("UID MOVE", std::string_view("UID MOVE  ").size() + dest->size());
    if (!room) co_return fail(std::move(room).error());
    for (const auto& batch : uid_batches(uids, *room, kMaxUidsPerCommand)) {
        auto r = co_await imap_run_command(s, "UID MOVE " + batch.set + " " + *dest,
                                           per_uid_answers(batch, keep_untagged(UntaggedKind::ok)));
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
    for (const auto& batch : uid_batches(uids, kMaxCommandLine - kTagAllowance - 2 - 12, kMaxUidsPerCommand)) {
        auto r = co_await imap_run_command(s, "UID EXPUNGE " + batch.set, per_uid_answers(batch));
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
