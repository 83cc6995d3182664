#include "mail/imap/select.hpp"

#include "mail/imap/auth.hpp"
#include "mail/parse/mutf7.hpp"
#include "mail/parse/responses.hpp"
#include "mail/parse/tokens.hpp"

#include <fmt/format.h>

namespace halvrin::mail {

Result<std::string> imap_mailbox_arg(const ImapSession& s, std::string_view name) {
    // Checked before encoding: modified UTF-7 would carry a control character
    // through, but no such name is a mailbox the user meant.
    auto quoted = imap_quote(name);
    if (!quoted || s.utf8_enabled) return quoted;
    return imap_quote(mutf7_encode(name));
}

std::string imap_mailbox_from_wire(const ImapSession& s, std::string_view wire_name) {
    if (s.utf8_enabled) return std::string(wire_name);
    if (auto decoded = mutf7_decode(wire_name)) return std::move(*decoded);
    return std::string(wire_name);
}

rt::Task<Status> imap_select(ImapSession& s, std::string_view mailbox) {
    if (s.selected && *s.selected == mailbox) co_return Status{};
    auto arg = imap_mailbox_arg(s, mailbox);
    if (!arg) co_return fail(std::move(arg).error());
    auto r = co_await imap_run_command(s, "SELECT " + *arg);
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) {
        s.selected.reset();
        co_return fail(fmt::format("SELECT {} failed: {}", mailbox, r->status));
    }
    s.selected = std::string(mailbox);
    co_return Status{};
}

rt::Task<Result<SelectInfo>> imap_select_condstore(ImapSession& s, std::string_view mailbox,
                                                   std::optional<KnownMailboxState> known) {
    auto arg = imap_mailbox_arg(s, mailbox);
    if (!arg) co_return fail(std::move(arg).error());
    std::string command;
    if (known && s.qresync_enabled) {
        command = fmt::format("SELECT {} (QRESYNC ({} {}))", *arg, known->uidvalidity, known->highestmodseq);
    } else {
        auto condstore = co_await imap_capability(s, "CONDSTORE");
        if (!condstore) co_return fail(std::move(condstore).error());
        command = *condstore ? fmt::format("SELECT {} (CONDSTORE)", *arg) : "SELECT " + *arg;
    }
    auto r = co_await imap_run_command(s, command);
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) {
        s.selected.reset();
        co_return fail(fmt::format("SELECT {} failed: {}", mailbox, r->status));
    }
    s.selected = std::string(mailbox);
    co_return parse_select_response(std::span<const ImapResponse>(r->untagged));
}

}  // namespace halvrin::mail
