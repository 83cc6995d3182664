// The program's own commands as the pages address them: one row per command
// with its name, whether it answers on the main thread (Sync), from a
// detached task (Async) or later through its responder (Deferred: the VPN
// commands, whose mesh programs run off the main thread), the struct its
// JSON arguments are read into (keys in reading order), and the values the
// framework supplies beside them.
// The handlers live in one file per subsystem (shell.cpp, secrets.cpp,
// mail.cpp, device.cpp); a command without one answers
// "<name>: noch nicht verfügbar".
#pragma once

#include "framework/app_handle.hpp"
#include "framework/ipc/binding.hpp"
#include "framework/ipc/dispatcher.hpp"
#include "framework/ipc/supply.hpp"
#include "mail/dav/relay.hpp"
#include "mail/model/records.hpp"
#include "mail/outbox/op.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace halvrin::mail {
// A declaration is enough here, because this header uses the type just as a parameter of State;
// code that touches its members needs the full definition.
class MailState;  // the mail commands' shared state: the new-mail watchers (src/mail/commands/mail_state.hpp)
class OAuthPending;  // the pending sign-ins (src/mail/oauth/complete.hpp)
}
namespace halvrin::mail::cache {
class CacheLocks;  // the offline store's per-account locks (src/mail/cache/locks.hpp)
}
namespace halvrin::device::vpn {
class VpnManager;  // the mesh VPN's state (src/device/vpn)
}

// The readers of the mail records the commands take.
namespace halvrin::fw::ipc {
// The specializations stand ahead of the argument structs because C++ requires an explicit
// specialization to be declared before the first use that would instantiate the template. A new
// record type used as an argument member belongs in this block too.
template <>
struct Reader<mail::AccountConfig> {
    // The readers here spell their kind like the C++ type without its namespaces:
    // mail::AccountConfig gives "AccountConfig", mail::outbox::OutboxOp gives "OutboxOp".
    static constexpr std::string_view kind = "AccountConfig";
    static constexpr bool record = true;
    // Passes the whole JSON value on; which keys it needs is decided in the deserializer, whose
    // error comes back through the same Result.
    static Result<mail::AccountConfig> read(const nlohmann::json& v) { return mail::deserialize_account_config(v); }
};
template <>
struct Reader<mail::MailSecrets> {
    static constexpr std::string_view kind = "MailSecrets";
    static constexpr bool record = true;
    // Reads the record itself. The argument structs hold it through the optional alias Secrets, so
    // the case of no secrets is expressed there and not in this reader.
    static Result<mail::MailSecrets> read(const nlohmann::json& v) { return mail::deserialize_mail_secrets(v); }
};
template <>
struct Reader<mail::SearchQuery> {
    static constexpr std::string_view kind = "SearchQuery";
    static constexpr bool record = true;
    static Result<mail::SearchQuery> read(const nlohmann::json& v) { return mail::deserialize_search_query(v); }
};
template <>
struct Reader<mail::OutgoingMessage> {
    static constexpr std::string_view kind = "OutgoingMessage";
    static constexpr bool record = true;
    static Result<mail::OutgoingMessage> read(const nlohmann::json& v) {
        return mail::deserialize_outgoing_message(v);
    }
};
template <>
struct Reader<mail::DavRequest> {
    static constexpr std::string_view kind = "DavRequest";
    static constexpr bool record = true;
    static Result<mail::DavRequest> read(const nlohmann::json& v) { return mail::deserialize_dav_request(v); }
};
template <>
struct Reader<mail::ReplyRef> {
    static constexpr std::string_view kind = "ReplyRef";
    static constexpr bool record = true;
    static Result<mail::ReplyRef> read(const nlohmann::json& v) { return mail::deserialize_reply_ref(v); }
};
template <>
struct Reader<mail::outbox::OutboxOp> {
    static constexpr std::string_view kind = "OutboxOp";
    static constexpr bool record = true;
    static Result<mail::outbox::OutboxOp> read(const nlohmann::json& v) {
        // Unlike the six readers above, this one calls into mail::outbox, and the function's name
        // ends in _arg.
        return mail::outbox::deserialize_outbox_op_arg(v);
    }
};
}  // namespace halvrin::fw::ipc

namespace halvrin::app::commands {

using fw::ipc::Async;
using fw::ipc::Deferred;
using fw::ipc::field;
using fw::ipc::NoArgs;
using fw::ipc::Sync;
using App = fw::AppHandle;
using Window = fw::ipc::CallingWindow;
using MailStateOf = fw::ipc::State<mail::MailState, "MailState">;
// The sign-in commands' part of MailState: its pending sign-ins, managed on
// their own until MailState holds them.
using SignInStateOf = fw::ipc::State<mail::OAuthPending, "MailState">;
using Vpn = fw::ipc::State<device::vpn::VpnManager, "VpnManager">;
using CacheLocksOf = fw::ipc::State<mail::cache::CacheLocks, "CacheLocks">;

using Secrets = std::optional<mail::MailSecrets>;

// --- shell ------------------------------------------------------------------------

struct UrlArgs {
    std::string url;
    // Ties a JSON key to a member through a pointer to member. The tuple is the one link between
    // the page's spelling and the C++ name: renaming the member leaves the page untouched, while
    // changing the string changes what the page must send. A member that is not listed has no key.
    static constexpr auto fields = std::tuple{field("url", &UrlArgs::url)};
};
struct AppWindowArgs {
    std::string base_domain, host, title;
    // Keys are camelCase and members snake_case, so "baseDomain" fills base_domain. The order of
    // the entries is the reading order, whatever the order of the members.
    static constexpr auto fields = std::tuple{field("baseDomain", &AppWindowArgs::base_domain),
                                              field("host", &AppWindowArgs::host),
                                              field("title", &AppWindowArgs::title)};
};
struct SecureBrowserArgs {
    std::string base_domain;
    // Optional, unlike the url in UrlArgs, so that a missing address stays distinct from an empty
    // string; open_secure_browser hands it on in that form.
    std::optional<std::string> url;
    static constexpr auto fields =
        std::tuple{field("baseDomain", &SecureBrowserArgs::base_domain), field("url", &SecureBrowserArgs::url)};
};
struct TrayStatusArgs {
    // The struct sets no limits on these texts: level and menu reach shell::tray_device_status as
    // they were read, so any check of their content has to happen there.
    std::string level, tooltip, menu;
    static constexpr auto fields = std::tuple{field("level", &TrayStatusArgs::level),
                                              field("tooltip", &TrayStatusArgs::tooltip),
                                              field("menu", &TrayStatusArgs::menu)};
};
struct ChatWindowArgs {
    std::string base_domain;
    // Stays optional all the way to shell::open_chat_window, which therefore has to handle the
    // case without a tenant.
    std::optional<std::string> tenant;
    static constexpr auto fields =
        std::tuple{field("baseDomain", &ChatWindowArgs::base_domain), field("tenant", &ChatWindowArgs::tenant)};
};

// --- secrets ----------------------------------------------------------------------

struct UsernameArgs {
    // Shared by get_credentials and delete_credentials, so a key added here changes the arguments
    // of both.
    std::string username;
    static constexpr auto fields = std::tuple{field("username", &UsernameArgs::username)};
};
struct StoreCredentialsArgs {
    std::string server_url, username, token;
    static constexpr auto fields = std::tuple{field("serverUrl", &StoreCredentialsArgs::server_url),
                                              field("username", &StoreCredentialsArgs::username),
                                              field("token", &StoreCredentialsArgs::token)};
};
struct VaultNameArgs {
    // Serves both chat_vault_get and chat_vault_delete; chat_vault_set has its own struct because
    // it also carries a value.
    std::string name;
    static constexpr auto fields = std::tuple{field("name", &VaultNameArgs::name)};
};
struct VaultSetArgs {
    // The value is held as text, so structured data has to be turned into a string before it is
    // stored and parsed again after it is fetched.
    std::string name, value;
    static constexpr auto fields = std::tuple{field("name", &VaultSetArgs::name), field("value", &VaultSetArgs::value)};
};

// --- mail: sign-in, certificates, groupware relay ----------------------------------

struct OauthStartArgs {
    std::string account_id, issuer, client_id;
    // The one optional entry among the sign-in's start arguments; an unset hint is not the same as
    // an empty one.
    std::optional<std::string> login_hint;
    static constexpr auto fields =
        std::tuple{field("accountId", &OauthStartArgs::account_id), field("issuer", &OauthStartArgs::issuer),
                   field("clientId", &OauthStartArgs::client_id), field("loginHint", &OauthStartArgs::login_hint)};
};
struct OauthCompleteArgs {
    // No account id comes with the URL, and the row supplies just the pending sign-ins beside it,
    // so the completion has to find the sign-in it belongs to from these two.
    std::string callback_url;
    static constexpr auto fields = std::tuple{field("callbackUrl", &OauthCompleteArgs::callback_url)};
};
struct CertStartArgs {
    std::string portal_url, account_id, email;
    static constexpr auto fields = std::tuple{field("portalUrl", &CertStartArgs::portal_url),
                                              field("accountId", &CertStartArgs::account_id),
                                              field("email", &CertStartArgs::email)};
};
struct CertPollArgs {
    // The rows of the two certificate commands supply no shared state. The page therefore keeps
    // the device code between calls and sends the portal and the account again with a poll.
    std::string portal_url, account_id, device_code;
    static constexpr auto fields = std::tuple{field("portalUrl", &CertPollArgs::portal_url),
                                              field("accountId", &CertPollArgs::account_id),
                                              field("deviceCode", &CertPollArgs::device_code)};
};
struct DavArgs {
    mail::AccountConfig account;
    Secrets secrets;
    mail::DavRequest req;
    // Read in the order account, secrets, req; the other structs that take secrets read them last.
    static constexpr auto fields = std::tuple{field("account", &DavArgs::account), field("secrets", &DavArgs::secrets),
                                              field("req", &DavArgs::req)};
};

// --- mail: the account's mailbox ----------------------------------------------------

struct AccountArgs {
    // Six rows use this struct, among them directory_request, mail_test_connection,
    // mail_list_folders_cached and mail_outbox_flush. A key added for one of them would appear in
    // the online and the offline commands alike.
    mail::AccountConfig account;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &AccountArgs::account), field("secrets", &AccountArgs::secrets)};
};
struct ListMessagesArgs {
    mail::AccountConfig account;
    std::string folder;
    // The zeros just keep a fresh struct from holding indeterminate numbers. A number that may be
    // missing is written as std::optional instead, as SearchArgs does with its limit.
    std::uint32_t page = 0, page_size = 0;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &ListMessagesArgs::account), field("folder", &ListMessagesArgs::folder),
                   field("page", &ListMessagesArgs::page), field("pageSize", &ListMessagesArgs::page_size),
                   field("secrets", &ListMessagesArgs::secrets)};
};
struct MessageArgs {
    mail::AccountConfig account;
    std::string folder;
    // In IMAP a UID is a 32-bit number that identifies a message only within its folder, so folder
    // and uid belong together. mail_fetch_message, mail_fetch_raw and mail_fetch_message_cached
    // share this shape.
    std::uint32_t uid = 0;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("account", &MessageArgs::account),
                                              field("folder", &MessageArgs::folder), field("uid", &MessageArgs::uid),
                                              field("secrets", &MessageArgs::secrets)};
};
struct AttachmentArgs {
    mail::AccountConfig account;
    std::string folder;
    std::uint32_t uid = 0;
    // With part_id and content_id this makes three separate ways to point at an attachment. All
    // are optional and nothing in the struct ties them together, so none, one or several may be
    // set, and the handler has to settle which one counts.
    std::optional<std::uint64_t> index;
    std::optional<std::string> part_id, content_id;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &AttachmentArgs::account), field("folder", &AttachmentArgs::folder),
                   field("uid", &AttachmentArgs::uid),         field("index", &AttachmentArgs::index),
                   field("partId", &AttachmentArgs::part_id),  field("contentId", &AttachmentArgs::content_id),
                   field("secrets", &AttachmentArgs::secrets)};
};
struct SearchArgs {
    mail::AccountConfig account;
    mail::SearchQuery query;
    // An unset limit differs from a limit of 0, so a handler must test for presence before it
    // reads the number.
    std::optional<std::uint32_t> limit;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("account", &SearchArgs::account), field("query", &SearchArgs::query),
                                              field("limit", &SearchArgs::limit), field("secrets", &SearchArgs::secrets)};
};
struct SetFlagArgs {
    mail::AccountConfig account;
    std::string folder;
    std::uint32_t uid = 0;
    // One flag on one message; StoreFlagsArgs is the form for lists of both, with the keys "uids"
    // and "flags" in the plural.
    std::string flag;
    bool add = false;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &SetFlagArgs::account), field("folder", &SetFlagArgs::folder),
                   field("uid", &SetFlagArgs::uid),         field("flag", &SetFlagArgs::flag),
                   field("add", &SetFlagArgs::add),         field("secrets", &SetFlagArgs::secrets)};
};
struct StoreFlagsArgs {
    mail::AccountConfig account;
    std::string folder;
    std::vector<std::uint32_t> uids;
    std::vector<std::string> flags;
    // A single value for the whole call: it covers every uid and flag in the two lists, so
    // messages that need different treatment need separate calls.
    bool add = false;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &StoreFlagsArgs::account), field("folder", &StoreFlagsArgs::folder),
                   field("uids", &StoreFlagsArgs::uids),       field("flags", &StoreFlagsArgs::flags),
                   field("add", &StoreFlagsArgs::add),         field("secrets", &StoreFlagsArgs::secrets)};
};
struct MoveMessageArgs {
    mail::AccountConfig account;
    // Both folders sit beside one uid, which refers to the source: a UID does not carry over to
    // another folder.
    std::string src, dst;
    std::uint32_t uid = 0;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &MoveMessageArgs::account), field("src", &MoveMessageArgs::src),
                   field("dst", &MoveMessageArgs::dst), field("uid", &MoveMessageArgs::uid),
                   field("secrets", &MoveMessageArgs::secrets)};
};
struct MoveMessagesArgs {
    mail::AccountConfig account;
    std::string src, dst;
    // mail_move_messages and mail_copy_messages take exactly these arguments, so the command name
    // alone tells the two apart. The type allows an empty list.
    std::vector<std::uint32_t> uids;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &MoveMessagesArgs::account), field("src", &MoveMessagesArgs::src),
                   field("dst", &MoveMessagesArgs::dst), field("uids", &MoveMessagesArgs::uids),
                   field("secrets", &MoveMessagesArgs::secrets)};
};
struct DeleteMessagesArgs {
    mail::AccountConfig account;
    std::string folder;
    std::vector<std::uint32_t> uids;
    // Has three states: unset, false and true. Testing the optional itself asks whether a value is
    // present, so an explicit false would pass such a test; read the value with value_or or by
    // dereferencing it after the check.
    std::optional<bool> permanent;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &DeleteMessagesArgs::account), field("folder", &DeleteMessagesArgs::folder),
                   field("uids", &DeleteMessagesArgs::uids), field("permanent", &DeleteMessagesArgs::permanent),
                   field("secrets", &DeleteMessagesArgs::secrets)};
};
struct FolderArgs {
    mail::AccountConfig account;
    // Used by mail_expunge and mail_folder_status, which both act on an existing folder.
    std::string folder;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("account", &FolderArgs::account),
                                              field("folder", &FolderArgs::folder), field("secrets", &FolderArgs::secrets)};
};
struct AppendArgs {
    mail::AccountConfig account;
    // The message travels as Base64 because a JSON string holds Unicode text and cannot carry
    // arbitrary bytes. Base64 needs 4 characters for 3 bytes, so a message of 3 MB arrives as
    // about 4 MB of text.
    std::string folder, raw_base64;
    // A missing list and an empty one are different values here; a handler that treats them alike
    // has to do so on purpose.
    std::optional<std::vector<std::string>> flags;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &AppendArgs::account), field("folder", &AppendArgs::folder),
                   field("rawBase64", &AppendArgs::raw_base64), field("flags", &AppendArgs::flags),
                   field("secrets", &AppendArgs::secrets)};
};
struct FolderNameArgs {
    mail::AccountConfig account;
    // The key is "name", not "folder" as in FolderArgs. Exchanging the two structs in a row would
    // change the key that the page has to send for mail_folder_create or mail_folder_delete.
    std::string name;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("account", &FolderNameArgs::account),
                                              field("name", &FolderNameArgs::name),
                                              field("secrets", &FolderNameArgs::secrets)};
};
struct FolderRenameArgs {
    mail::AccountConfig account;
    // Two strings of the same type, so a handler that passes them on in the wrong order would
    // still compile.
    std::string from, to;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &FolderRenameArgs::account), field("from", &FolderRenameArgs::from),
                   field("to", &FolderRenameArgs::to), field("secrets", &FolderRenameArgs::secrets)};
};
struct SendMessageArgs {
    mail::AccountConfig account;
    mail::OutgoingMessage message;
    std::optional<mail::ReplyRef> reply_to_ref;
    // A draft is located by its uid and its folder together, yet the two are separate optionals:
    // one can be set without the other, and a uid alone does not identify a message.
    std::optional<std::uint32_t> draft_uid;
    std::optional<std::string> draft_folder;
    // An optional bool, so presence and value are two questions: an explicit false still makes the
    // optional itself test true.
    std::optional<bool> skip_sent;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &SendMessageArgs::account),        field("message", &SendMessageArgs::message),
                   field("replyToRef", &SendMessageArgs::reply_to_ref), field("draftUid", &SendMessageArgs::draft_uid),
                   field("draftFolder", &SendMessageArgs::draft_folder), field("skipSent", &SendMessageArgs::skip_sent),
                   field("secrets", &SendMessageArgs::secrets)};
};
struct AccountIdArgs {
    // mail_logout, mail_idle_stop and mail_cache_clear get just the id from the page, without
    // server settings or secrets. What else they work on comes from the state their rows supply:
    // MailState for the first two, the cache locks for the third.
    std::string account_id;
    static constexpr auto fields = std::tuple{field("accountId", &AccountIdArgs::account_id)};
};
struct IdleStartArgs {
    mail::AccountConfig account;
    // The folder can be given when watching starts, but mail_idle_stop later names the account
    // alone, so stopping cannot be aimed at one folder.
    std::optional<std::string> folder;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("account", &IdleStartArgs::account),
                                              field("folder", &IdleStartArgs::folder),
                                              field("secrets", &IdleStartArgs::secrets)};
};

// --- mail: the offline store --------------------------------------------------------

struct SyncFolderArgs {
    mail::AccountConfig account;
    std::string folder;
    // Shared by mail_sync_folder and mail_sync_older, which differ in name but not in arguments; a
    // missing limit is left for them to interpret.
    std::optional<std::uint32_t> limit;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("account", &SyncFolderArgs::account), field("folder", &SyncFolderArgs::folder),
                   field("limit", &SyncFolderArgs::limit), field("secrets", &SyncFolderArgs::secrets)};
};
struct ApplyArgs {
    mail::AccountConfig account;
    // Filled through the OutboxOp reader near the top of this header, so a malformed operation is
    // turned down while the arguments are read, before the handler sees it.
    mail::outbox::OutboxOp op;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("account", &ApplyArgs::account), field("op", &ApplyArgs::op),
                                              field("secrets", &ApplyArgs::secrets)};
};
struct OutboxStatusArgs {
    // The id is enough to ask for the status, whereas mail_outbox_flush takes the whole account
    // record through AccountArgs.
    std::string account_id;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("accountId", &OutboxStatusArgs::account_id), field("secrets", &OutboxStatusArgs::secrets)};
};
struct OutboxItemArgs {
    std::string account_id;
    // For mail_outbox_retry and mail_outbox_discard. Being optional, a missing id stays distinct
    // from every number, 0 and negative ones included, and both handlers have to cover that case.
    std::optional<std::int64_t> id;
    Secrets secrets;
    static constexpr auto fields = std::tuple{field("accountId", &OutboxItemArgs::account_id),
                                              field("id", &OutboxItemArgs::id),
                                              field("secrets", &OutboxItemArgs::secrets)};
};
struct CachePageArgs {
    // Pages like ListMessagesArgs with the same "page" and "pageSize" keys, but names the account
    // by its id instead of its full record, so the two structs are not interchangeable.
    std::string account_id, folder;
    std::uint32_t page = 0, page_size = 0;
    Secrets secrets;
    static constexpr auto fields =
        std::tuple{field("accountId", &CachePageArgs::account_id), field("folder", &CachePageArgs::folder),
                   field("page", &CachePageArgs::page), field("pageSize", &CachePageArgs::page_size),
                   field("secrets", &CachePageArgs::secrets)};
};

// --- device -------------------------------------------------------------------------

struct EnrollStartArgs {
    std::string portal_url, device_name;
    static constexpr auto fields = std::tuple{field("portalUrl", &EnrollStartArgs::portal_url),
                                              field("deviceName", &EnrollStartArgs::device_name)};
};
struct EnrollPollArgs {
    // The page holds the device code between polls and sends the portal address again with it;
    // unlike CertPollArgs, there is no account id.
    std::string portal_url, device_code;
    static constexpr auto fields = std::tuple{field("portalUrl", &EnrollPollArgs::portal_url),
                                              field("deviceCode", &EnrollPollArgs::device_code)};
};
struct VpnConnectArgs {
    // Plain bools that start as false, so they cannot express "not sent" as an optional would.
    bool exit_node = false, prefer_proxy = false;
    static constexpr auto fields =
        std::tuple{field("exitNode", &VpnConnectArgs::exit_node), field("preferProxy", &VpnConnectArgs::prefer_proxy)};
};
struct VpnExitNodeArgs {
    // Switches the exit node through a command of its own. The key is "enabled" here but
    // "exitNode" in VpnConnectArgs, so the two argument objects differ although both hold a bool
    // for it.
    bool enabled = false;
    static constexpr auto fields = std::tuple{field("enabled", &VpnExitNodeArgs::enabled)};
};

// --- the table: 64 commands, 9 of them synchronous, 4 deferred ----------------------------

inline constexpr auto kTable = std::tuple{
    Async<UrlArgs>{"check_server"},
    Async<UrlArgs>{"check_url"},
    Async<NoArgs, App>{"open_hub_window"},
    Async<NoArgs, App>{"focus_main_window"},
    Async<AppWindowArgs, App>{"open_app_window"},
    Async<SecureBrowserArgs, App>{"open_secure_browser"},
    Sync<NoArgs>{"default_base_domain"},
    Sync<TrayStatusArgs, App>{"tray_device_status"},
    Sync<UsernameArgs>{"get_credentials"},
    Sync<StoreCredentialsArgs>{"store_credentials"},
    Sync<UsernameArgs>{"delete_credentials"},
    Sync<NoArgs>{"get_system_info"},
    Sync<VaultNameArgs, App, Window>{"chat_vault_get"},
    Sync<VaultSetArgs, App, Window>{"chat_vault_set"},
    Sync<VaultNameArgs, App, Window>{"chat_vault_delete"},
    Async<ChatWindowArgs, App>{"open_chat_window"},
    Async<OauthStartArgs, App, SignInStateOf>{"mail_oauth_start"},
    Async<OauthCompleteArgs, SignInStateOf>{"mail_oauth_complete"},
    Async<CertStartArgs>{"mail_provision_cert_start"},
    Async<CertPollArgs>{"mail_provision_cert_poll"},
    Async<DavArgs>{"dav_request"},
    Async<AccountArgs>{"directory_request"},
    Async<AccountArgs>{"mail_test_connection"},
    Async<AccountArgs>{"mail_list_folders"},
    Async<ListMessagesArgs>{"mail_list_messages"},
    Async<MessageArgs>{"mail_fetch_message"},
    Async<AttachmentArgs>{"mail_fetch_attachment"},
    Async<MessageArgs>{"mail_fetch_raw"},
    Async<SearchArgs>{"mail_search"},
    Async<SetFlagArgs>{"mail_set_flag"},
    Async<StoreFlagsArgs>{"mail_store_flags"},
    Async<MoveMessageArgs>{"mail_move_message"},
    Async<MoveMessagesArgs>{"mail_move_messages"},
    Async<MoveMessagesArgs>{"mail_copy_messages"},
    Async<DeleteMessagesArgs>{"mail_delete_messages"},
    Async<FolderArgs>{"mail_expunge"},
    Async<AppendArgs>{"mail_append"},
    Async<FolderNameArgs>{"mail_folder_create"},
    Async<FolderRenameArgs>{"mail_folder_rename"},
    Async<FolderNameArgs>{"mail_folder_delete"},
    Async<FolderArgs>{"mail_folder_status"},
    Async<SendMessageArgs>{"mail_send_message"},
    Async<AccountArgs>{"mail_aliases"},
    Async<AccountIdArgs, MailStateOf>{"mail_logout"},
    Async<IdleStartArgs, App, MailStateOf>{"mail_idle_start"},
    Async<AccountIdArgs, MailStateOf>{"mail_idle_stop"},
    Async<AccountArgs, CacheLocksOf>{"mail_list_folders_cached"},
    Async<MessageArgs, CacheLocksOf>{"mail_fetch_message_cached"},
    Async<SyncFolderArgs, App, CacheLocksOf>{"mail_sync_folder"},
    Async<SyncFolderArgs, App, CacheLocksOf>{"mail_sync_older"},
    Async<ApplyArgs, App, CacheLocksOf>{"mail_apply"},
    Async<AccountArgs, App, CacheLocksOf>{"mail_outbox_flush"},
    Async<OutboxStatusArgs, App, CacheLocksOf>{"mail_outbox_status"},
    Async<OutboxItemArgs, App, CacheLocksOf>{"mail_outbox_retry"},
    Async<OutboxItemArgs, App, CacheLocksOf>{"mail_outbox_discard"},
    Async<CachePageArgs, CacheLocksOf>{"mail_cache_page"},
    Async<AccountIdArgs, CacheLocksOf>{"mail_cache_clear"},
    Async<EnrollStartArgs, App>{"enroll_device_start"},
    Async<EnrollPollArgs, App>{"enroll_device_poll"},
    Async<NoArgs>{"device_status"},
    Deferred<NoArgs, App, Vpn>{"vpn_status"},
    Deferred<VpnConnectArgs, App, Vpn>{"vpn_connect"},
    Deferred<NoArgs, App, Vpn>{"vpn_disconnect"},
    Deferred<VpnExitNodeArgs, App, Vpn>{"vpn_set_exit_node"},
};

// Taken from the tuple's type, so it follows the table when a row is added or removed: 64 at
// present. It doubles as the "not found" value of row_of, being one past the last valid index.
inline constexpr std::size_t kCommandCount = std::tuple_size_v<decltype(kTable)>;

// The row of the command `name`; kCommandCount when none has that name.
consteval std::size_t row_of(std::string_view name) {
    // Starts at the value for "not found", which also marks that no match has been made yet.
    std::size_t row = kCommandCount;
    std::size_t i = 0;
    // The fold over the comma operator visits the rows from left to right and raises i after each
    // one, match or not. For "check_url" the first row leaves row at 64 and moves i to 1; the
    // second matches and sets row to 1. The test against kCommandCount keeps the first match, so a
    // later row with the same name would not be found. An unknown name ends with 64.
    std::apply([&](const auto&... decl) { ((decl.name == name && row == kCommandCount ? row = i : 0, ++i), ...); },
               kTable);
    return row;
}

// std::get on the constant table yields a const reference, which is stripped to leave the plain
// row type: row 12, chat_vault_get, gives Sync<VaultNameArgs, App, Window>. The index must be
// below kCommandCount, so passing on row_of's result for an unknown name stops the build.
template <std::size_t Row>
using DeclarationAt = std::remove_cvref_t<decltype(std::get<Row>(kTable))>;

}  // namespace halvrin::app::commands
