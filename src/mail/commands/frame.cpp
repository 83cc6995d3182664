#include "mail/commands/frame.hpp"

#include "mail/imap/connect.hpp"
#include "mail/imap/folders.hpp"
#include "mail/model/message.hpp"

namespace halvrin::mail {

rt::Task<Result<ImapSession>> open_account_session(const AccountConfig& account, const MailSecrets& secrets) {
    co_return co_await imap_connect_account(account, secrets);
}

rt::Task<void> end_account_session(ImapSession& s) {
    (void)co_await imap_run_command(s, "LOGOUT", keep_untagged());
    s.close();
}

rt::Task<Result<std::string>> mail_test_connection(const AccountConfig& account, const MailSecrets& secrets) {
    auto s = co_await open_account_session(account, secrets);
    if (!s) co_return fail(std::move(s).error());
    co_await end_account_session(*s);
    co_return std::string("true");
}

rt::Task<Result<std::string>> mail_list_folders(const AccountConfig& account, const MailSecrets& secrets) {
    auto s = co_await open_account_session(account, secrets);
    if (!s) co_return fail(std::move(s).error());
    auto folders = co_await imap_list_folders(*s);
    co_await end_account_session(*s);
    if (!folders) co_return fail(std::move(folders).error());
    std::string out;
    serialize_folder_list(*folders, out);
    co_return out;
}

}  // namespace halvrin::mail
