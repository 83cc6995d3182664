#include "mail/imap/select.hpp"

#include "mail/imap/auth.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>

namespace halvrin::mail {
namespace {

// What parse_select_response reads.
constexpr UntaggedKeep kSelectAnswers =
    keep_untagged(UntaggedKind::ok, UntaggedKind::exists, UntaggedKind::vanished, UntaggedKind::fetch);

}  // namespace

Result<std::string> imap_mailbox_arg(std::string_view name) { return imap_quote(name); }

rt::Task<Status> imap_select(ImapSession& s, std::string_view mailbox) {
    if (s.selected && *s.selected == mailbox) co_return Status{};
    auto arg = imap_mailbox_arg(mailbox);
    if (!arg) co_return fail(std::move(arg).error());
    auto r = co_await imap_run_command(s, "SELECT " + *arg, keep_untagged());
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
    auto arg = imap_mailbox_arg(mailbox);
    if (!arg) co_return fail(std::move(arg).error());
    std::string command;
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
