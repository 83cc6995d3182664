/*
 * Turns untagged IMAP responses into `mail-new` events and condenses the state of the account's
 * other folders into one comparable string. A response goes through read_idle_change first; a
 * change found there goes to emit_mail_change, which serializes the payload and hands it to the
 * target's sink. imap_poll_folders runs LIST and then one STATUS at a time on the same session,
 * and passes change lines among the answers along the same way. Two snapshots are meant to be
 * compared as text, so equal folder states must give equal strings.
 */
#include "mail/idle/change_events.hpp"

#include "core/log.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace halvrin::mail {
namespace {

constexpr std::string_view kCommandsTarget = "halvrin_desktop_lib::mail::commands";

// The poll reads the LIST or STATUS answers and the change lines among them.
constexpr UntaggedKeep kListAndChanges =
    keep_untagged(UntaggedKind::list, UntaggedKind::exists, UntaggedKind::expunge, UntaggedKind::fetch);
constexpr UntaggedKeep kStatusAndChanges =
    keep_untagged(UntaggedKind::status, UntaggedKind::exists, UntaggedKind::expunge, UntaggedKind::fetch);

}  // namespace

bool is_watched_folder(std::string_view name, std::string_view watched) {
    return ascii_iequals(mailbox_display_name(name), mailbox_display_name(watched));
}

std::string serialize_mail_change_event(const MailChangeEvent& e) {
    // ordered_json writes the keys in the order they are inserted here; the plain json type would
    // sort them.
    nlohmann::ordered_json j;
    j["accountId"] = e.account_id;
    j["type"] = e.type;
    j["folderId"] = e.folder_id;
    // Set to an array before the loop, so an event without uids carries [] and not null.
    j["uids"] = nlohmann::ordered_json::array();
    for (auto u : e.uids) j["uids"].push_back(u);
    j["count"] = e.count;
    if (e.message) j["message"] = *e.message;
    // The replace handler writes invalid UTF-8 as U+FFFD; the default handler would throw on it.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_mail_change(const MailEventTarget& target, MailChangeKind kind, std::uint32_t n) {
    MailChangeEvent e{target.account_id, "", target.folder, {}, 0, std::nullopt};
    switch (kind) {
    case MailChangeKind::exists:
        e.type = "exists";
        e.count = n;
        break;
    case MailChangeKind::expunge:
        e.type = "expunge";
        e.uids = {n};
        e.count = 1;
        break;
    case MailChangeKind::flags:
        e.type = "flags";
        e.uids = {n};
        e.count = 1;
        break;
    case MailChangeKind::folders:
        e.type = "folders";
        break;
    }
    // Calling an empty std::function would throw, so a missing sink becomes a failed status and is
    // logged like any other failed emission.
    Status sent = target.sink ? target.sink(kMailNewEvent, serialize_mail_change_event(e))
                              : Status(fail("no event sink"));
    if (!sent) log::warn(kCommandsTarget, "mail-new emit fehlgeschlagen: {}", sent.error());
}

std::optional<std::pair<MailChangeKind, std::uint32_t>> read_idle_change(const ImapResponse& response) {
    const std::string_view t = trim_white_space_start(response.text);
    // Only the first line decides the kind, but a FETCH may run over several lines, so read_fetch
    // below gets the whole text and the literals.
    const UntaggedHead head = read_untagged_head(trim_white_space(first_line(t)));
    if (!head.number) return std::nullopt;
    switch (head.kind) {
    case UntaggedKind::exists:
        return std::pair{MailChangeKind::exists, *head.number};
    case UntaggedKind::expunge:
        return std::pair{MailChangeKind::expunge, *head.number};
    case UntaggedKind::fetch:
        // The message's number is all the event carries; the items after it
        // may be anything the server reports.
        if (const auto fetch = read_fetch(t, response.literals)) return std::pair{MailChangeKind::flags, fetch->seq};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::string build_folder_snapshot(const std::vector<MailboxStatus>& statuses, std::string_view watched) {
    std::vector<std::string> entries;
    for (const auto& s : statuses) {
        if (is_watched_folder(s.name, watched)) continue;
        entries.push_back(s.name + ":" + std::to_string(s.messages) + "/" + std::to_string(s.unseen));
    }
    // Servers may list folders in any order; without the sort a mere reordering would look like a
    // change. Sent with 12 messages, 0 unseen, and Drafts with 3 and 1 give
    // "Drafts:3/1|Sent:12/0".
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += '|';
        out += e;
    }
    return out;
}

rt::Task<Result<std::string>> imap_poll_folders(ImapSession& s, std::string_view watched,
                                                const MailEventTarget& target) {
    auto list = co_await imap_run_command(s, "LIST \"\" \"*\"", kListAndChanges);
    if (!list) co_return fail(std::move(list).error());
    if (!list->ok) co_return fail("LIST failed: " + list->status);
    std::vector<std::string> names;
    for (const auto& r : list->untagged) {
        // A server may report changes of the selected mailbox during any command, so they are
        // passed on here or they would be lost.
        if (auto change = read_idle_change(r)) {
            emit_mail_change(target, change->first, change->second);
            continue;
        }
        auto folder = parse_list_response(r);
        if (!folder) continue;
        // Such names are only nodes in the hierarchy or do not exist, so there is no mailbox to
        // ask for its counts.
        const bool skip = std::any_of(folder->attributes.begin(), folder->attributes.end(), [](const std::string& a) {
            return ascii_iequals(a, "\\Noselect") || ascii_iequals(a, "\\NonExistent");
        });
        if (skip || is_watched_folder(folder->name, watched)) continue;
        names.push_back(std::move(folder->name));
    }
    std::vector<MailboxStatus> statuses;
    for (const auto& name : names) {
        auto arg = imap_mailbox_arg(name);
        if (!arg) continue;  // a name no command line can carry
        // Only a failed exchange ends the poll. When the server merely refuses the command, st->ok
        // is not consulted, and a folder without a STATUS answer has no entry in the snapshot.
        auto st = co_await imap_run_command(s, "STATUS " + *arg + " (MESSAGES UNSEEN)", kStatusAndChanges);
        if (!st) co_return fail(std::move(st).error());
        for (const auto& r : st->untagged) {
            if (auto change = read_idle_change(r)) {
                emit_mail_change(target, change->first, change->second);
            } else if (auto status = parse_status_response(r)) {
                statuses.push_back(std::move(*status));
            }
        }
    }
    co_return build_folder_snapshot(statuses, watched);
}

}  // namespace halvrin::mail
