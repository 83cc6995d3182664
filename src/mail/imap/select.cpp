/*
 * Turns mailbox names into their wire form and switches the session from one mailbox to another.
 * Names are compared in that same wire form, so two spellings of one mailbox match. Both select
 * functions set s.selected after an OK and clear it after a refusal; a transport error leaves it
 * alone, as the session is then to be dropped.
 */
#include "mail/imap/select.hpp"

#include "mail/imap/auth.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvrin::mail {
namespace {

// What parse_select_response reads.
constexpr UntaggedKeep kSelectAnswers =
    keep_untagged(UntaggedKind::ok, UntaggedKind::exists, UntaggedKind::vanished, UntaggedKind::fetch);

}  // namespace

std::string imap_mailbox_wire(std::string_view name) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    // A control character makes no mailbox name: left for imap_quote to
    // refuse, rather than encoded into one.
    if (std::any_of(name.begin(), name.end(), control)) return std::string(name);
    // Being ASCII is not enough: "R&D" holds an "&" that starts no valid sequence, so decoding
    // fails and it is encoded to "R&-D", while "R&-D" decodes and passes as it is.
    if (std::all_of(name.begin(), name.end(), ascii) && mutf7_decode(name)) return std::string(name);
    return mutf7_encode(name);
}

Result<std::string> imap_mailbox_arg(std::string_view name) { return imap_quote(imap_mailbox_wire(name)); }

bool same_mailbox(std::string_view a, std::string_view b) { return imap_mailbox_wire(a) == imap_mailbox_wire(b); }

rt::Task<Status> imap_select(ImapSession& s, std::string_view mailbox) {
    if (s.selected && same_mailbox(*s.selected, mailbox)) co_return Status{};
    auto arg = imap_mailbox_arg(mailbox);
    if (!arg) co_return fail(std::move(arg).error());
    // With no kinds given the mask is 0: untagged answers are read and counted, but none is kept.
    auto r = co_await imap_run_command(s, "SELECT " + *arg, keep_untagged());
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) {
        // A failed SELECT leaves no mailbox selected on the server, even if one was before. A
        // stale name here would make a later imap_select skip a SELECT that is needed.
        s.selected.reset();
        co_return fail(fmt::format("SELECT {} failed: {}", mailbox, r->status));
    }
    s.selected = std::string(mailbox);
    co_return Status{};
}

rt::Task<Result<SelectInfo>> imap_select_condstore(ImapSession& s, std::string_view mailbox,
                                                   std::optional<KnownMailboxState> known) {
    auto arg = imap_mailbox_arg(mailbox);
    if (!arg) co_return fail(std::move(arg).error());
    std::string command;
    // Without a known state there is nothing to resynchronise from, so even a session with QRESYNC
    // enabled then takes the CONDSTORE path.
    if (known && s.qresync_enabled) {
        command = fmt::format("SELECT {} (QRESYNC ({} {}))", *arg, known->uidvalidity, known->highestmodseq);
    } else {
        auto condstore = co_await imap_capability(s, "CONDSTORE");
        if (!condstore) co_return fail(std::move(condstore).error());
        command = *condstore ? fmt::format("SELECT {} (CONDSTORE)", *arg) : "SELECT " + *arg;
    }
    auto r = co_await imap_run_command(s, command, kSelectAnswers);
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) {
        s.selected.reset();
        co_return fail(fmt::format("SELECT {} failed: {}", mailbox, r->status));
    }
    s.selected = std::string(mailbox);
    co_return parse_select_response(std::span<const ImapResponse>(r->untagged));
}

}  // namespace halvrin::mail
