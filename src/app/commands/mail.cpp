// The mail commands: sign-in and certificates, the groupware relay, the
// mailbox (list, read, search, flag, move, folders, send, watch, log out) and
// the offline store. Their handlers call into src/mail/commands; a command
// not registered here answers the table's "<name>: noch nicht verfügbar".
#include "app/commands/commands.hpp"
#include "core/json/json.hpp"
#include "mail/commands/access_token.hpp"
#include "mail/commands/change.hpp"
#include "mail/commands/folder_commands.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/idle_watch.hpp"
#include "mail/commands/logout.hpp"
#include "mail/commands/mail_state.hpp"
#include "mail/commands/read.hpp"
#include "mail/commands/search.hpp"
#include "mail/commands/send.hpp"

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;
using mail::MailState;

// --- the account's mailbox ------------------------------------------------------

// The commands answer their records as JSON text (never thrown at: a text
// that will not parse is an error like any other).
Result<Json> answer(Result<std::string> text) {
    if (!text) return fail(std::move(text).error());
    return json::parse_bounded(*text);
}

mail::MailSecrets secrets_of(const Secrets& s) { return s ? *s : mail::MailSecrets{}; }

// `mail-new` through the app handle, which hands events only to the app's
// own pages.
mail::EventSink app_events(App& app) {
    return [&app](std::string_view name, const std::string& payload) -> Status {
        auto parsed = json::parse_bounded(payload);
        if (!parsed) return fail(std::move(parsed).error());
        app.emit(name, *parsed);
        return {};
    };
}

rt::Task<Result<Json>> test_connection(AccountArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_test_connection(a.account, secrets));
}

rt::Task<Result<Json>> list_folders(AccountArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_list_folders(a.account, secrets));
}

rt::Task<Result<Json>> list_messages(ListMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_list_messages(a.account, secrets, std::move(a.folder), a.page, a.page_size));
}

rt::Task<Result<Json>> fetch_message(MessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_fetch_message(a.account, secrets, std::move(a.folder), a.uid));
}

rt::Task<Result<Json>> fetch_raw(MessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_fetch_raw(a.account, secrets, std::move(a.folder), a.uid));
}

rt::Task<Result<Json>> fetch_attachment(AttachmentArgs a) {
    const auto secrets = secrets_of(a.secrets);
    mail::AttachmentSelector which{a.index, std::move(a.part_id), std::move(a.content_id)};
    co_return answer(
        co_await mail::mail_fetch_attachment(a.account, secrets, std::move(a.folder), a.uid, std::move(which)));
}

rt::Task<Result<Json>> search(SearchArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_search(a.account, secrets, std::move(a.query), a.limit));
}

rt::Task<Result<Json>> set_flag(SetFlagArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(
        co_await mail::mail_set_flag(a.account, secrets, std::move(a.folder), a.uid, std::move(a.flag), a.add));
}

rt::Task<Result<Json>> store_flags(StoreFlagsArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_store_flags(a.account, secrets, std::move(a.folder), std::move(a.uids),
                                                     std::move(a.flags), a.add));
}

rt::Task<Result<Json>> move_message(MoveMessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_move_message(a.account, secrets, std::move(a.src), std::move(a.dst), a.uid));
}

rt::Task<Result<Json>> move_messages(MoveMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(
        co_await mail::mail_move_messages(a.account, secrets, std::move(a.src), std::move(a.dst), std::move(a.uids)));
}

rt::Task<Result<Json>> copy_messages(MoveMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(
        co_await mail::mail_copy_messages(a.account, secrets, std::move(a.src), std::move(a.dst), std::move(a.uids)));
}

rt::Task<Result<Json>> delete_messages(DeleteMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_delete_messages(a.account, secrets, std::move(a.folder), std::move(a.uids),
                                                         a.permanent.value_or(false)));
}

rt::Task<Result<Json>> expunge(FolderArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_expunge(a.account, secrets, std::move(a.folder)));
}

rt::Task<Result<Json>> append(AppendArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_append(a.account, secrets, std::move(a.folder), std::move(a.raw_base64),
                                                a.flags.value_or(std::vector<std::string>{})));
}

rt::Task<Result<Json>> folder_create(FolderNameArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_create(a.account, secrets, std::move(a.name)));
}

rt::Task<Result<Json>> folder_rename(FolderRenameArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_rename(a.account, secrets, std::move(a.from), std::move(a.to)));
}

rt::Task<Result<Json>> folder_delete(FolderNameArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_delete(a.account, secrets, std::move(a.name)));
}

rt::Task<Result<Json>> folder_status(FolderArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_status(a.account, secrets, std::move(a.folder)));
}

rt::Task<Result<Json>> send_message(SendMessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    auto sent = co_await mail::send_outgoing_message(a.account, secrets, a.message, a.reply_to_ref, a.draft_uid,
                                                     a.draft_folder, a.skip_sent.value_or(false));
    if (!sent) co_return fail(std::move(sent).error());
    co_return answer(mail::serialize_send_result(*sent));
}

rt::Task<Result<Json>> aliases(AccountArgs a) {
    const auto secrets = secrets_of(a.secrets);
    auto list = co_await mail::account_aliases(a.account, secrets);
    if (!list) co_return fail(std::move(list).error());
    co_return Json(*list);
}

rt::Task<Result<Json>> logout(std::shared_ptr<MailState> state, AccountIdArgs a) {
    co_await mail::logout_account(*state, std::move(a.account_id));
    co_return Json(nullptr);
}

rt::Task<Result<Json>> idle_start(App& app, std::shared_ptr<MailState> state, IdleStartArgs a) {
    mail::IdleWatchDeps deps;
    deps.sink = app_events(app);
    co_await mail::start_idle_watch(*state, std::move(a.account), std::move(a.folder), secrets_of(a.secrets),
                                    std::move(deps));
    co_return Json(nullptr);
}

rt::Task<Result<Json>> idle_stop(std::shared_ptr<MailState> state, AccountIdArgs a) {
    co_await mail::stop_idle_watch(*state, std::move(a.account_id));
    co_return Json(nullptr);
}

Status register_mailbox_commands(Commands& c) {
    // Every connection that signs in gets its token through the getter with
    // renewal from here on.
    mail::install_account_access_token();
    for (auto s : {c.on<"mail_test_connection">(&test_connection), c.on<"mail_list_folders">(&list_folders),
                   c.on<"mail_list_messages">(&list_messages), c.on<"mail_fetch_message">(&fetch_message),
                   c.on<"mail_fetch_attachment">(&fetch_attachment), c.on<"mail_fetch_raw">(&fetch_raw),
                   c.on<"mail_search">(&search), c.on<"mail_set_flag">(&set_flag),
                   c.on<"mail_store_flags">(&store_flags), c.on<"mail_move_message">(&move_message),
                   c.on<"mail_move_messages">(&move_messages), c.on<"mail_copy_messages">(&copy_messages),
                   c.on<"mail_delete_messages">(&delete_messages), c.on<"mail_expunge">(&expunge),
                   c.on<"mail_append">(&append), c.on<"mail_folder_create">(&folder_create),
                   c.on<"mail_folder_rename">(&folder_rename), c.on<"mail_folder_delete">(&folder_delete),
                   c.on<"mail_folder_status">(&folder_status), c.on<"mail_send_message">(&send_message),
                   c.on<"mail_aliases">(&aliases), c.on<"mail_logout">(&logout),
                   c.on<"mail_idle_start">(&idle_start), c.on<"mail_idle_stop">(&idle_stop)}) {
        if (!s) return s;
    }
    return {};
}

}  // namespace

Status register_mail_commands(Commands& c) {
    if (auto s = register_mailbox_commands(c); !s) return s;
    return {};
}

}  // namespace halvrin::app::commands
