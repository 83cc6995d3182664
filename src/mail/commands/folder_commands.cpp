#include "mail/commands/folder_commands.hpp"

#include "core/crypto/base64.hpp"
#include "mail/commands/frame.hpp"
#include "mail/imap/changes.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/responses.hpp"
#include "core/text/text.hpp"

#include <fmt/format.h>

namespace halvrin::mail {
namespace {

// One command on a quoted mailbox name; the reply, or the text of a name
// that cannot be sent or of the exchange.
rt::Task<Result<TaggedResult>> on_mailbox(ImapSession& s, std::string_view verb, std::string_view name,
                                          UntaggedKeep keep = keep_untagged()) {
    auto arg = imap_mailbox_arg(name);
    if (!arg) co_return fail(std::move(arg).error());
    co_return co_await imap_run_command(s, std::string(verb) + " " + *arg, keep);
}

// A subscription change: whatever happens, the caller goes on.
rt::Task<void> subscription(ImapSession& s, std::string_view verb, std::string_view name) {
    (void)co_await on_mailbox(s, verb, name);
}

Status decided(Result<TaggedResult>& r, std::string_view verb, std::string_view shown) {
    if (!r) return fail(std::move(r).error());
    if (!r->ok) return fail(fmt::format("{} {} failed: {}", verb, shown, r->status));
    return {};
}

}  // namespace

rt::Task<Status> imap_create_folder(ImapSession& s, std::string_view name) {
    auto r = co_await on_mailbox(s, "CREATE", name);
    if (auto d = decided(r, "CREATE", name); !d) co_return d;
    co_await subscription(s, "SUBSCRIBE", name);
    co_return Status{};
}

rt::Task<Status> imap_rename_folder(ImapSession& s, std::string_view from, std::string_view to) {
    auto from_arg = imap_mailbox_arg(from);
    if (!from_arg) co_return fail(std::move(from_arg).error());
    auto to_arg = imap_mailbox_arg(to);
    if (!to_arg) co_return fail(std::move(to_arg).error());
    Result<TaggedResult> r = co_await imap_run_command(s, "RENAME " + *from_arg + " " + *to_arg, keep_untagged());
    if (auto d = decided(r, "RENAME", from); !d) co_return d;
    // A renamed selected mailbox is no longer selected under its old name.
    if (s.selected && same_mailbox(*s.selected, from)) s.selected.reset();
    co_await subscription(s, "UNSUBSCRIBE", from);
    co_await subscription(s, "SUBSCRIBE", to);
    co_return Status{};
}

rt::Task<Status> imap_delete_folder(ImapSession& s, std::string_view name) {
    co_await subscription(s, "UNSUBSCRIBE", name);
    auto r = co_await on_mailbox(s, "DELETE", name);
    if (auto d = decided(r, "DELETE", name); !d) co_return d;
    if (s.selected && same_mailbox(*s.selected, name)) s.selected.reset();
    co_return Status{};
}

rt::Task<Result<FolderStatus>> imap_folder_status(ImapSession& s, std::string_view folder) {
    auto arg = imap_mailbox_arg(folder);
    if (!arg) co_return fail(std::move(arg).error());
    Result<TaggedResult> r =
        co_await imap_run_command(s, "STATUS " + *arg + " (MESSAGES UNSEEN)", keep_untagged(UntaggedKind::status));
    if (auto d = decided(r, "STATUS", folder); !d) co_return fail(std::move(d).error());
    for (const auto& u : r->untagged) {
        if (auto st = parse_status_response(u)) co_return FolderStatus{st->messages, st->unseen};
    }
    co_return fail("STATUS response missing");
}

namespace {

using FolderStep = rt::Task<Status> (*)(ImapSession&, std::string_view);

rt::Task<Result<std::string>> null_command(const AccountConfig& account, const MailSecrets& secrets, FolderStep step,
                                           std::string name) {
    auto r = co_await with_account_session<void>(account, secrets, [&](ImapSession& s) { return step(s, name); });
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

}  // namespace

rt::Task<Result<std::string>> mail_folder_create(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string name) {
    co_return co_await null_command(account, secrets, &imap_create_folder, std::move(name));
}

rt::Task<Result<std::string>> mail_folder_rename(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string from, std::string to) {
    auto r = co_await with_account_session<void>(account, secrets,
                                                 [&](ImapSession& s) { return imap_rename_folder(s, from, to); });
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

rt::Task<Result<std::string>> mail_folder_delete(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string name) {
    co_return co_await null_command(account, secrets, &imap_delete_folder, std::move(name));
}

rt::Task<Result<std::string>> mail_expunge(const AccountConfig& account, const MailSecrets& secrets,
                                           std::string folder) {
    co_return co_await null_command(account, secrets, &imap_expunge, std::move(folder));
}

rt::Task<Result<std::string>> mail_folder_status(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string folder) {
    auto r = co_await with_account_session<FolderStatus>(account, secrets,
                                                         [&](ImapSession& s) { return imap_folder_status(s, folder); });
    if (!r) co_return fail(std::move(r).error());
    co_return serialize_folder_status(*r);
}

rt::Task<Result<std::string>> mail_append(const AccountConfig& account, const MailSecrets& secrets,
                                          std::string folder, std::string raw_base64,
                                          std::vector<std::string> flags) {
    auto raw = crypto::base64_decode(text::trim_white_space(raw_base64));
    if (!raw) co_return fail("raw_base64 ungueltig: " + raw.error());
    raw_base64.clear();
    raw_base64.shrink_to_fit();
    auto uid = co_await with_account_session<std::optional<std::uint32_t>>(
        account, secrets, [&](ImapSession& s) { return imap_append(s, folder, *raw, flags); });
    if (!uid) co_return fail(std::move(uid).error());
    co_return *uid ? std::to_string(**uid) : std::string("null");
}

}  // namespace halvrin::mail
