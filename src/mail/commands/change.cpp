#include "mail/commands/change.hpp"

#include "core/json/json.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/special_folder.hpp"
#include "mail/imap/changes.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <span>

// g++ 12 at -O3 reports the destruction of a Result held in a coroutine
// frame as a delete of the frame pointer plus an offset (a false positive of
// its inlining into the frame's destroy function; ASan sees nothing).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace halvrin::mail {
namespace {

std::string transfer_json(std::size_t requested, Result<std::vector<std::uint32_t>>& moved) {
    return serialize_transfer_result(TransferResult{static_cast<std::uint32_t>(requested), std::move(*moved)});
}

enum class Transfer { move, copy };

rt::Task<Result<std::vector<std::uint32_t>>> transfer(const AccountConfig& account, const MailSecrets& secrets,
                                                      Transfer kind, std::string src, std::string dst,
                                                      std::vector<std::uint32_t> uids) {
    co_return co_await with_account_session<std::vector<std::uint32_t>>(account, secrets, [&](ImapSession& s) {
        return kind == Transfer::move ? imap_move(s, src, uids, dst) : imap_copy(s, src, uids, dst);
    });
}

}  // namespace

std::string serialize_transfer_result(const TransferResult& r) {
    std::string out;
    json::ObjectWriter(out).open().field("affected", r.affected).field("newUids", r.new_uids).close();
    return out;
}

rt::Task<Result<std::vector<std::uint32_t>>> delete_or_trash_messages(ImapSession& s, std::string folder,
                                                                      std::vector<std::uint32_t> uids,
                                                                      bool permanent) {
    auto trash = co_await find_special_folder(s, "trash", "Trash");
    if (!trash) co_return fail(std::move(trash).error());
    // The trash itself, in either spelling of its name: emptied for good.
    const std::string wire_folder = imap_mailbox_wire(folder);
    const std::string wire_trash = imap_mailbox_wire(*trash);
    if (permanent || (wire_folder.size() == wire_trash.size() && ascii_iequals(wire_folder, wire_trash))) {
        const std::vector<std::string> deleted{"\\Deleted"};
        if (auto flagged = co_await imap_store_flags(s, folder, uids, deleted, true); !flagged) {
            co_return fail(std::move(flagged).error());
        }
        if (auto removed = co_await imap_uid_expunge(s, folder, uids); !removed) {
            co_return fail(std::move(removed).error());
        }
        co_return std::vector<std::uint32_t>();
    }
    auto moved = co_await imap_move(s, folder, uids, *trash);
    co_return moved;
}

rt::Task<Result<std::string>> mail_set_flag(const AccountConfig& account, const MailSecrets& secrets,
                                            std::string folder, std::uint32_t uid, std::string flag, bool add) {
    const std::vector<std::uint32_t> uids{uid};
    std::vector<std::string> flags;
    flags.push_back(std::move(flag));
    auto r = co_await with_account_session<void>(
        account, secrets, [&](ImapSession& s) { return imap_store_flags(s, folder, uids, flags, add); });
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

rt::Task<Result<std::string>> mail_store_flags(const AccountConfig& account, const MailSecrets& secrets,
                                               std::string folder, std::vector<std::uint32_t> uids,
                                               std::vector<std::string> flags, bool add) {
    auto r = co_await with_account_session<void>(
        account, secrets, [&](ImapSession& s) { return imap_store_flags(s, folder, uids, flags, add); });
    if (!r) co_return fail(std::move(r).error());
    co_return std::to_string(uids.size());
}

rt::Task<Result<std::string>> mail_move_message(const AccountConfig& account, const MailSecrets& secrets,
                                                std::string src, std::string dst, std::uint32_t uid) {
    std::vector<std::uint32_t> uids{uid};
    auto r = co_await transfer(account, secrets, Transfer::move, std::move(src), std::move(dst), std::move(uids));
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

rt::Task<Result<std::string>> mail_move_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string src, std::string dst, std::vector<std::uint32_t> uids) {
    const std::size_t n = uids.size();
    auto r = co_await transfer(account, secrets, Transfer::move, std::move(src), std::move(dst), std::move(uids));
    if (!r) co_return fail(std::move(r).error());
    co_return transfer_json(n, r);
}

rt::Task<Result<std::string>> mail_copy_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                 std::string src, std::string dst, std::vector<std::uint32_t> uids) {
    const std::size_t n = uids.size();
    auto r = co_await transfer(account, secrets, Transfer::copy, std::move(src), std::move(dst), std::move(uids));
    if (!r) co_return fail(std::move(r).error());
    co_return transfer_json(n, r);
}

rt::Task<Result<std::string>> mail_delete_messages(const AccountConfig& account, const MailSecrets& secrets,
                                                   std::string folder, std::vector<std::uint32_t> uids,
                                                   bool permanent) {
    const std::size_t n = uids.size();
    auto r = co_await with_account_session<std::vector<std::uint32_t>>(account, secrets, [&](ImapSession& s) {
        return delete_or_trash_messages(s, folder, uids, permanent);
    });
    if (!r) co_return fail(std::move(r).error());
    co_return transfer_json(n, r);
}

}  // namespace halvrin::mail
