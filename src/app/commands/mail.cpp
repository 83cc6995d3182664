// The mail commands: sign-in and certificates, the groupware relay, the
// mailbox (list, read, search, flag, move, folders, send, watch, log out) and
// the offline store. Their handlers call into src/mail and are registered
// here as the mail subsystem provides them; until then each answers the
// table's "<name>: noch nicht verfügbar".
//
// The sign-in opens the identity provider's page in one of the shell's
// sign-in windows; the certificate provisioning opens the portal's page in
// the system browser, through GIO by argument vector and only for an https
// address (http to the local machine). The relays send the account's access
// token: the one the page handed over, or the stored one, renewed when it is
// about to expire.
#include "app/commands/commands.hpp"
#include "app/config/config_record.hpp"
#include "app/shell/windows.hpp"
#include "mail/cert/provision.hpp"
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
#include "mail/dav/directory.hpp"
#include "mail/dav/relay.hpp"
#include "mail/oauth/complete.hpp"
#include "mail/oauth/sign_in.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/folders.hpp"
#include "mail/oauth/token_store.hpp"
#include "mail/outbox/apply.hpp"
#include "mail/outbox/commands.hpp"
#include "mail/sync/commands.hpp"
#include "platform/files.hpp"
#include "platform/gio_opener.hpp"

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;
// A record as its writer wrote it: the page gets the text as it stands, its
// members in the record's order.
using Answer = fw::JsonText;

// No temporaries in a co_await operand below: g++ 12 destroys those with
// non-trivial destructors twice. Arguments and dependencies are named first.

Status open_in_default_browser(const std::string& address) { return platform::open_uri_with_default_handler(address); }

// The shell's sign-in windows as the sign-in uses them.
class ShellSignInWindows final : public mail::SignInWindows {
public:
    explicit ShellSignInWindows(fw::AppHandle& app) : app_(app) {}

    // Opens the window and turns its closed signal into something the sign-in can wait on. If the
    // window cannot be opened, the shell's error is returned and no wait exists.
    Result<mail::WindowClosedWait> open(std::string_view title, std::string_view address) override {
        auto signal = shell::open_login_window(app_, title, address);
        if (!signal) return fail(std::move(signal).error());
        // The signal is shared, so it outlives this call. Each call of the returned function
        // starts a new wait with its own share of the signal.
        return mail::WindowClosedWait([s = std::move(*signal)] { return wait_closed(s); });
    }
    void close_all() override { shell::close_login_windows(app_); }

private:
    // A coroutine of its own holding the signal, so the wait does not depend
    // on the lambda that started it.
    static rt::Task<void> wait_closed(std::shared_ptr<shell::ClosedSignal> signal) { co_await signal->wait(); }

    // Borrowed, not owned: the handle must outlive this object, which is made anew for one
    // sign-in.
    fw::AppHandle& app_;
};

rt::Task<Result<Answer>> mail_oauth_start(App& app, std::shared_ptr<mail::OAuthPending>, OauthStartArgs a) {
    // This object lives in the coroutine's frame, so the pointer stored in deps stays good across
    // the co_await below. It must be declared in this function and not in a helper that returns
    // deps.
    ShellSignInWindows windows(app);
    mail::OAuthStartDeps deps;
    deps.windows = &windows;
    deps.browser = open_in_default_browser;
    // The fields are filled by position, so this order has to follow the members of
    // mail::OAuthStartArgs. The moved members of a are not read again.
    mail::OAuthStartArgs args{std::move(a.account_id), std::move(a.issuer), std::move(a.client_id),
                              std::move(a.login_hint)};
    auto r = co_await mail::mail_oauth_start(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return Answer::written(mail::write_oauth_start_result(*r));
}

rt::Task<Result<Answer>> mail_oauth_complete(std::shared_ptr<mail::OAuthPending> pending, OauthCompleteArgs a) {
    mail::TokenEndpointSettings settings;
    // The shared pointer in this frame keeps the pending sign-ins alive while the call works on
    // them by reference. The settings are left as their type makes them.
    auto set = co_await mail::mail_oauth_complete(std::move(a.callback_url), *pending, std::move(settings));
    if (!set) co_return fail(std::move(set).error());
    // The token set is written as text by its own writer, so its members reach the page in that
    // writer's order.
    co_return Answer::written(mail::token_set_text(*set));
}

// Start and poll each build their own dependencies through this helper, so both open pages by the
// same route and share nothing between calls.
mail::CertDeps cert_deps() {
    mail::CertDeps deps;
    deps.browser = open_in_default_browser;
    return deps;
}

rt::Task<Result<Answer>> mail_provision_cert_start(CertStartArgs a) {
    // Nothing is kept here between start and poll. The page has to send the portal address and the
    // account again with each poll, together with the device code.
    mail::CertStartArgs args{std::move(a.portal_url), std::move(a.account_id), std::move(a.email)};
    auto deps = cert_deps();
    auto r = co_await mail::mail_provision_cert_start(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return Answer::written(device::portal::write_device_flow_start(*r));
}

rt::Task<Result<Answer>> mail_provision_cert_poll(CertPollArgs a) {
    // The third value differs from the start's: a device code stands where the start has the
    // e-mail address. The order must match mail::CertPollArgs.
    mail::CertPollArgs args{std::move(a.portal_url), std::move(a.account_id), std::move(a.device_code)};
    auto deps = cert_deps();
    auto r = co_await mail::mail_provision_cert_poll(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return Answer::written(mail::write_cert_poll_result(*r));
}

// The relays' bearer token: the mail commands' account_access_token, with
// the page's secrets (or none) held by this coroutine while it runs.
rt::Task<Result<std::optional<std::string>>> relay_token(mail::AccountConfig account,
                                                         std::optional<mail::MailSecrets> secrets) {
    // A call without secrets is turned into an empty record, so the getter below sees one kind of
    // input. The named copy lives in this frame until the getter has finished.
    const mail::MailSecrets given = secrets.value_or(mail::MailSecrets{});
    co_return co_await mail::account_access_token(account, given);
}

mail::RelayDeps relay_deps() {
    mail::RelayDeps deps;
    // The relay hands over references, but relay_token takes values. The copies are made during
    // this call, so the task it returns does not depend on the relay's objects staying alive.
    deps.access_token = [](const mail::AccountConfig& account, const std::optional<mail::MailSecrets>& secrets) {
        return relay_token(account, secrets);
    };
    return deps;
}


rt::Task<Result<Answer>> dav_request(DavArgs a) {
    auto deps = relay_deps();
    // The request's three parts are separate members of a, so moving each of them out leaves the
    // others intact.
    auto r = co_await mail::dav_request(std::move(a.account), std::move(a.secrets), std::move(a.req), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return Answer::written(mail::write_dav_response(*r));
}

rt::Task<Result<Answer>> directory_request(AccountArgs a) {
    auto deps = relay_deps();
    // This takes no request record from the page, only the account and its secrets, and answers
    // with the same writer as dav_request.
    auto r = co_await mail::directory_request(std::move(a.account), std::move(a.secrets), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return Answer::written(mail::write_dav_response(*r));
}

using mail::MailState;

// --- the account's mailbox ------------------------------------------------------

// The commands answer their records as the JSON text their writers made.
Result<Answer> answer(Result<std::string> text) {
    // Lets each command below pass its awaited result on in one expression: an error goes out
    // unchanged as the refusal, and text goes out without being parsed again.
    if (!text) return fail(std::move(text).error());
    return Answer::written(std::move(*text));
}

// Missing secrets become an empty record, so the mailbox calls take a plain reference and need no
// case of their own for it. The result is a copy, independent of the argument record.
mail::MailSecrets secrets_of(const Secrets& s) { return s ? *s : mail::MailSecrets{}; }

// `mail-new` through the app handle, which hands events only to the app's
// own pages.
mail::EventSink app_events(App& app) {
    // Only a reference to the app is captured, so the sink may outlive the command that made it
    // but not the application.
    return [&app](std::string_view name, const std::string& payload) -> Status {
        // The payload is JSON text already. Marked as written, {"uid":7} arrives as an object;
        // passed as a plain string it would have to be quoted and parsed a second time.
        app.emit(name, Answer::written(payload));
        return {};
    };
}

rt::Task<Result<Answer>> test_connection(AccountArgs a) {
    // The copy is named and lives in the coroutine's frame, because the call below may suspend
    // while it still uses the secrets. The other mailbox commands follow the same pattern.
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_test_connection(a.account, secrets));
}

rt::Task<Result<Answer>> list_folders(AccountArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_list_folders(a.account, secrets));
}

rt::Task<Result<Answer>> list_messages(ListMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // The account stays in a and is lent by name, while the folder is moved out, as nothing here
    // reads it afterwards.
    co_return answer(co_await mail::mail_list_messages(a.account, secrets, std::move(a.folder), a.page, a.page_size));
}

rt::Task<Result<Answer>> fetch_message(MessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_fetch_message(a.account, secrets, std::move(a.folder), a.uid));
}

rt::Task<Result<Answer>> fetch_raw(MessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_fetch_raw(a.account, secrets, std::move(a.folder), a.uid));
}

rt::Task<Result<Answer>> fetch_attachment(AttachmentArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // The three ways to name an attachment travel together; which of them decides is left to
    // mail_fetch_attachment. They are filled by position, so the order matters.
    mail::AttachmentSelector which{a.index, std::move(a.part_id), std::move(a.content_id)};
    co_return answer(
        co_await mail::mail_fetch_attachment(a.account, secrets, std::move(a.folder), a.uid, std::move(which)));
}

rt::Task<Result<Answer>> search(SearchArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_search(a.account, secrets, std::move(a.query), a.limit));
}

rt::Task<Result<Answer>> set_flag(SetFlagArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(
        co_await mail::mail_set_flag(a.account, secrets, std::move(a.folder), a.uid, std::move(a.flag), a.add));
}

rt::Task<Result<Answer>> store_flags(StoreFlagsArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // The plural form of mail_set_flag: one call carries a list of messages and a list of flags,
    // with a single add value that applies to the whole call.
    co_return answer(co_await mail::mail_store_flags(a.account, secrets, std::move(a.folder), std::move(a.uids),
                                                     std::move(a.flags), a.add));
}

rt::Task<Result<Answer>> move_message(MoveMessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // Source folder first, then destination. The move and copy commands below keep the same order,
    // and a swap would send messages the wrong way.
    co_return answer(co_await mail::mail_move_message(a.account, secrets, std::move(a.src), std::move(a.dst), a.uid));
}

rt::Task<Result<Answer>> move_messages(MoveMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(
        co_await mail::mail_move_messages(a.account, secrets, std::move(a.src), std::move(a.dst), std::move(a.uids)));
}

// Copying takes the same record as moving several messages, so a field added for one of the two
// commands is accepted by the other as well.
rt::Task<Result<Answer>> copy_messages(MoveMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(
        co_await mail::mail_copy_messages(a.account, secrets, std::move(a.src), std::move(a.dst), std::move(a.uids)));
}

rt::Task<Result<Answer>> delete_messages(DeleteMessagesArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // When the page leaves out "permanent" it counts as false, so a permanent deletion has to be
    // asked for explicitly.
    co_return answer(co_await mail::mail_delete_messages(a.account, secrets, std::move(a.folder), std::move(a.uids),
                                                         a.permanent.value_or(false)));
}

rt::Task<Result<Answer>> expunge(FolderArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_expunge(a.account, secrets, std::move(a.folder)));
}

rt::Task<Result<Answer>> append(AppendArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // The message is passed on still in base64; no decoding happens here. Missing flags become an
    // empty list.
    co_return answer(co_await mail::mail_append(a.account, secrets, std::move(a.folder), std::move(a.raw_base64),
                                                a.flags.value_or(std::vector<std::string>{})));
}

rt::Task<Result<Answer>> folder_create(FolderNameArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_create(a.account, secrets, std::move(a.name)));
}

rt::Task<Result<Answer>> folder_rename(FolderRenameArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // The present name comes first and the new one second.
    co_return answer(co_await mail::mail_folder_rename(a.account, secrets, std::move(a.from), std::move(a.to)));
}

rt::Task<Result<Answer>> folder_delete(FolderNameArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_delete(a.account, secrets, std::move(a.name)));
}

rt::Task<Result<Answer>> folder_status(FolderArgs a) {
    const auto secrets = secrets_of(a.secrets);
    co_return answer(co_await mail::mail_folder_status(a.account, secrets, std::move(a.folder)));
}

rt::Task<Result<Answer>> send_message(SendMessageArgs a) {
    const auto secrets = secrets_of(a.secrets);
    // The message and draft values are lent from a, which stays in the frame until the send has
    // finished. A missing skip_sent counts as false.
    auto sent = co_await mail::send_outgoing_message(a.account, secrets, a.message, a.reply_to_ref, a.draft_uid,
                                                     a.draft_folder, a.skip_sent.value_or(false));
    // The send gives back a record and not finished text, so its error must be handled before the
    // record can be written.
    if (!sent) co_return fail(std::move(sent).error());
    co_return answer(mail::serialize_send_result(*sent));
}

rt::Task<Result<Json>> aliases(AccountArgs a) {
    const auto secrets = secrets_of(a.secrets);
    auto list = co_await mail::account_aliases(a.account, secrets);
    if (!list) co_return fail(std::move(list).error());
    // The list becomes a JSON value here instead of written text, which is why this command
    // answers Json and not Answer.
    co_return Json(*list);
}

rt::Task<Result<Json>> logout(std::shared_ptr<MailState> state, AccountIdArgs a) {
    // No error is passed on from here: once the logout has finished, the page gets null. The
    // shared pointer keeps the mail state alive until then.
    co_await mail::logout_account(*state, std::move(a.account_id));
    co_return Json(nullptr);
}

rt::Task<Result<Json>> idle_start(App& app, std::shared_ptr<MailState> state, IdleStartArgs a) {
    mail::IdleWatchDeps deps;
    deps.sink = app_events(app);
    // The account, folder and secrets are separate members of a, so the order in which these
    // arguments are evaluated makes no difference. The null answer below says only that this call
    // has returned, not that new mail was seen.
    co_await mail::start_idle_watch(*state, std::move(a.account), std::move(a.folder), secrets_of(a.secrets),
                                    std::move(deps));
    co_return Json(nullptr);
}

rt::Task<Result<Json>> idle_stop(std::shared_ptr<MailState> state, AccountIdArgs a) {
    // Stopping needs the account's id alone, while starting takes the whole account with folder
    // and secrets.
    co_await mail::stop_idle_watch(*state, std::move(a.account_id));
    co_return Json(nullptr);
}

Status register_mailbox_commands(Commands& c) {
    // Every connection that signs in gets its token through the getter with
    // renewal from here on.
    mail::install_account_access_token();
    // The braced list is built completely before the loop starts, so each of these registrations
    // is attempted even when an earlier one fails. The loop then returns the first failure in list
    // order.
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

// --- the offline store -------------------------------------------------------------

using mail::cache::CacheLocks;

// The writers' JSON text as the page's value.
template <class T>
Result<Answer> written(const Result<T>& r, void (*write)(const T&, std::string&)) {
    // The result is only lent here, so its error is copied and not moved.
    if (!r) return fail(r.error());
    std::string out;
    // T is deduced from both the result and the writer. Pairing a record with another record's
    // writer therefore does not build.
    write(*r, out);
    return answer(std::move(out));
}

mail::cache::CacheDeps cache_deps(const std::shared_ptr<CacheLocks>& locks) {
    mail::cache::CacheDeps deps;
    // A plain pointer without ownership: the caller must keep its shared pointer until the work is
    // done. The commands below do so by holding it as a coroutine parameter.
    deps.locks = locks.get();
    // The folder is looked up when the store calls this function, not when the dependencies are
    // made, so a failed lookup comes back as the result of that call.
    deps.app_data_dir = [] { return platform::app_data_dir(config::build_config_record().identifier); };
    return deps;
}

// `mail-outbox` to the app's own pages; called from the blocking pool (the
// handle's emit takes any thread).
mail::outbox::OutboxDeps outbox_deps(App& app, const std::shared_ptr<CacheLocks>& locks) {
    mail::outbox::OutboxDeps deps;
    deps.cache = cache_deps(locks);
    // The text is local to each call, so events from different threads share no buffer here. The
    // captured app reference must outlive every holder of these dependencies.
    deps.emit = [&app](const mail::outbox::OutboxEvent& e) {
        std::string text;
        mail::outbox::serialize_outbox_event(e, text);
        app.emit("mail-outbox", Answer::written(std::move(text)));
    };
    return deps;
}

// The transport's own session opener and send routine.
mail::outbox::ReplayDeps replay_deps(App& app, const std::shared_ptr<CacheLocks>& locks) {
    mail::outbox::ReplayDeps deps;
    // Only the outbox part is filled in. It carries the cache dependencies with it, so a replay
    // and the plain outbox commands use the same locks and send the same event.
    deps.outbox = outbox_deps(app, locks);
    return deps;
}

// The server reads of the cached commands, each in its own session.
rt::Task<Result<std::vector<mail::Folder>>> server_folders(mail::AccountConfig account, mail::MailSecrets secrets) {
    // Both parameters are values, so the task owns the account and secrets it needs while the
    // session is open.
    co_return co_await mail::with_account_session<std::vector<mail::Folder>>(
        account, secrets, [](mail::ImapSession& s) { return mail::imap_list_folders(s); });
}

rt::Task<Result<mail::MessageBody>> server_message(mail::AccountConfig account, mail::MailSecrets secrets,
                                                   std::string folder, std::uint32_t uid) {
    // Capturing by reference is sound because folder and uid live in this coroutine's frame, which
    // stays until the session call has been awaited.
    co_return co_await mail::with_account_session<mail::MessageBody>(
        account, secrets, [&](mail::ImapSession& s) { return mail::imap_fetch_message(s, folder, uid); });
}

rt::Task<Result<Answer>> list_folders_cached(std::shared_ptr<CacheLocks> locks, AccountArgs a) {
    const auto deps = cache_deps(locks);
    const auto secrets = secrets_of(a.secrets);
    // The closure copies the account and secrets, and the task it starts copies them again. The
    // cache code can then run the server read whenever it needs to, without relying on this
    // command's arguments.
    mail::cache::ReadFolders read = [account = a.account, secrets] { return server_folders(account, secrets); };
    auto id = a.account.id;
    auto r = co_await mail::cache::mail_list_folders_cached(deps, std::move(id), secrets, std::move(read));
    co_return written(r, &mail::cache::serialize_cached_folder_list);
}

rt::Task<Result<Answer>> fetch_message_cached(std::shared_ptr<CacheLocks> locks, MessageArgs a) {
    const auto deps = cache_deps(locks);
    const auto secrets = secrets_of(a.secrets);
    // The folder has to be copied here, because the call below moves a.folder away. Capturing it
    // by reference would leave the server read with a moved-from name.
    mail::cache::ReadMessage read = [account = a.account, secrets, folder = a.folder, uid = a.uid] {
        return server_message(account, secrets, folder, uid);
    };
    auto id = a.account.id;
    auto r = co_await mail::cache::mail_fetch_message_cached(deps, std::move(id), std::move(a.folder), a.uid, secrets,
                                                             std::move(read));
    co_return written(r, &mail::cache::serialize_cached_message);
}

rt::Task<Result<Answer>> sync_folder(App& app, std::shared_ptr<CacheLocks> locks, SyncFolderArgs a) {
    const auto deps = replay_deps(app, locks);
    // Built with the replay dependencies, not the cache ones alone, because mail_sync_folder takes
    // the outbox and transport parts as well.
    mail::sync::SyncFolderRequest req{std::move(a.account), std::move(a.folder), a.limit, secrets_of(a.secrets)};
    auto r = co_await mail::sync::mail_sync_folder(deps, std::move(req));
    co_return written(r, &mail::sync::serialize_sync_result);
}

rt::Task<Result<Answer>> sync_older(App& app, std::shared_ptr<CacheLocks> locks, SyncFolderArgs a) {
    const auto deps = replay_deps(app, locks);
    // The request and the answer have the same form as for mail_sync_folder; only the routine
    // called differs. A change to SyncFolderArgs touches both commands.
    mail::sync::SyncFolderRequest req{std::move(a.account), std::move(a.folder), a.limit, secrets_of(a.secrets)};
    auto r = co_await mail::sync::mail_sync_older(deps, std::move(req));
    co_return written(r, &mail::sync::serialize_sync_result);
}

rt::Task<Result<Answer>> apply(App& app, std::shared_ptr<CacheLocks> locks, ApplyArgs a) {
    const auto deps = replay_deps(app, locks);
    auto secrets = secrets_of(a.secrets);
    // The operation is handed over whole and is not looked at here. The locks stay alive through
    // the parameter while deps holds only a pointer to them.
    auto r = co_await mail::outbox::mail_apply(deps, std::move(a.account), std::move(a.op), std::move(secrets));
    co_return written(r, &mail::outbox::serialize_apply_result);
}

rt::Task<Result<Answer>> outbox_flush(App& app, std::shared_ptr<CacheLocks> locks, AccountArgs a) {
    const auto deps = replay_deps(app, locks);
    auto secrets = secrets_of(a.secrets);
    auto r = co_await mail::outbox::mail_outbox_flush(deps, std::move(a.account), std::move(secrets));
    co_return written(r, &mail::outbox::serialize_flush_result);
}

rt::Task<Result<Answer>> outbox_status(App& app, std::shared_ptr<CacheLocks> locks, OutboxStatusArgs a) {
    // The outbox dependencies are enough for status, retry and discard; only apply, flush and the
    // two sync commands are given the replay set.
    const auto deps = outbox_deps(app, locks);
    auto secrets = secrets_of(a.secrets);
    auto r = co_await mail::outbox::mail_outbox_status(deps, std::move(a.account_id), std::move(secrets));
    co_return written(r, &mail::outbox::serialize_outbox_status);
}

rt::Task<Result<Answer>> outbox_retry(App& app, std::shared_ptr<CacheLocks> locks, OutboxItemArgs a) {
    const auto deps = outbox_deps(app, locks);
    auto secrets = secrets_of(a.secrets);
    auto r = co_await mail::outbox::mail_outbox_retry(deps, std::move(a.account_id), a.id, std::move(secrets));
    // Retry and discard both answer with the outbox counts, so the page learns the new numbers
    // without asking for the status again.
    co_return written(r, &mail::outbox::serialize_outbox_counts);
}

rt::Task<Result<Answer>> outbox_discard(App& app, std::shared_ptr<CacheLocks> locks, OutboxItemArgs a) {
    const auto deps = outbox_deps(app, locks);
    auto secrets = secrets_of(a.secrets);
    auto r = co_await mail::outbox::mail_outbox_discard(deps, std::move(a.account_id), a.id, std::move(secrets));
    co_return written(r, &mail::outbox::serialize_outbox_counts);
}

rt::Task<Result<Answer>> cache_page(std::shared_ptr<CacheLocks> locks, CachePageArgs a) {
    const auto deps = cache_deps(locks);
    // Filled by position: account, folder, page, page size, then the secrets. This command gets no
    // server read function, unlike the two cached reads above.
    mail::cache::CachePageRequest req{std::move(a.account_id), std::move(a.folder), a.page, a.page_size,
                                      secrets_of(a.secrets)};
    auto r = co_await mail::cache::mail_cache_page(deps, std::move(req));
    co_return written(r, &mail::cache::serialize_cache_page);
}

rt::Task<Result<Json>> cache_clear(std::shared_ptr<CacheLocks> locks, AccountIdArgs a) {
    const auto deps = cache_deps(locks);
    auto cleared = co_await mail::cache::mail_cache_clear(deps, std::move(a.account_id));
    if (!cleared) co_return fail(std::move(cleared).error());
    // Clearing has no record to report, so success is null and a failure is the refusal above.
    co_return Json(nullptr);
}

Status register_offline_commands(Commands& c) {
    // As with the mailbox commands, the whole list is registered first and the first failure is
    // picked out afterwards.
    for (auto s : {c.on<"mail_list_folders_cached">(&list_folders_cached),
                   c.on<"mail_fetch_message_cached">(&fetch_message_cached), c.on<"mail_sync_folder">(&sync_folder),
                   c.on<"mail_sync_older">(&sync_older), c.on<"mail_apply">(&apply),
                   c.on<"mail_outbox_flush">(&outbox_flush), c.on<"mail_outbox_status">(&outbox_status),
                   c.on<"mail_outbox_retry">(&outbox_retry), c.on<"mail_outbox_discard">(&outbox_discard),
                   c.on<"mail_cache_page">(&cache_page), c.on<"mail_cache_clear">(&cache_clear)}) {
        if (!s) return s;
    }
    return {};
}

}  // namespace

Status register_mail_commands(Commands& c) {
    for (auto s : {c.on<"mail_oauth_start">(&mail_oauth_start), c.on<"mail_oauth_complete">(&mail_oauth_complete),
                   c.on<"mail_provision_cert_start">(&mail_provision_cert_start),
                   c.on<"mail_provision_cert_poll">(&mail_provision_cert_poll), c.on<"dav_request">(&dav_request),
                   c.on<"directory_request">(&directory_request)}) {
        // A failure in this group returns before the mailbox group starts, so the token getter is
        // not installed and the later commands keep the table's answer.
        if (!s) return s;
    }
    // The mailbox group goes before the offline group, so the token getter is installed before the
    // cached commands, which also open account sessions, are registered.
    if (auto s = register_mailbox_commands(c); !s) return s;
    if (auto s = register_offline_commands(c); !s) return s;
    return {};
}

}  // namespace halvrin::app::commands
