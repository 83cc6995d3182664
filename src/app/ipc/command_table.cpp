/*
 * Holds the fixed list of commands that pages can call, with the arguments each one takes.
 * find_command turns a name into its row, and the argument binder then walks that row's args in
 * order to read the payload. kind_name supplies the type names used in refusal texts. The table is
 * built once and not changed afterwards, so code may keep pointers to its rows.
 */
#include "app/ipc/command_table.hpp"

#include <algorithm>

namespace halvrin::app::ipc {

// These names reach the pages through refusal texts: a list sent for a dav_request argument gives
// "expected DavRequest as an object, found a list". Changing a name therefore changes a message
// that pages see. The switch has no default on purpose of none but the listed kinds, so compilers
// can warn when a new kind lacks a name.
std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::str: return "string";
        case Kind::boolean: return "boolean";
        case Kind::u32: return "u32";
        case Kind::u64: return "u64";
        case Kind::i64: return "i64";
        case Kind::u32_list: return "list of u32";
        case Kind::str_list: return "list of strings";
        case Kind::account: return "AccountConfig";
        case Kind::secrets: return "MailSecrets";
        case Kind::search_query: return "SearchQuery";
        case Kind::outgoing_message: return "OutgoingMessage";
        case Kind::reply_ref: return "ReplyRef";
        case Kind::outbox_op: return "OutboxOp";
        case Kind::dav_request: return "DavRequest";
    }
    // Reached only by a value that matches no case above, such as an integer cast to Kind; the
    // function then still returns a usable word.
    return "value";
}

// Looks up one argument of this command by its exact key, case included, so "pagesize" does not
// find "pageSize". The pointer leads into this object's own args: it becomes invalid when the
// object is destroyed or its args change, and a copy of the spec has arguments at other addresses.
// Null means the command takes no such argument, and callers must test for it.
const ArgSpec* CommandSpec::arg(std::string_view key) const {
    auto it = std::find_if(args.begin(), args.end(), [&](const ArgSpec& a) { return a.key == key; });
    return it == args.end() ? nullptr : &*it;
}

// The table is created on the first call, and the language makes that safe when several threads
// arrive at once. Later calls return the same object, which is what lets find_command hand out
// pointers into it. A new command needs a row here to be found by name, and the keys and kinds in
// that row must agree with what its handler asks of Args, since a wrong key or type there throws.
const std::vector<CommandSpec>& command_table() {
    using M = Mode;
    using K = Kind;
    using S = Supply;
    // A row gives name, mode, arguments and supply flags; several flags are joined with |. Each
    // argument is key, kind and whether it is optional. Argument order decides which refusal a
    // page sees: in dav_request, malformed secrets are reported before a missing req. Wherever
    // secrets appears it is optional, so a handler must cope without it. In mail_fetch_attachment
    // index, partId and contentId are all optional, and binding accepts a call with none of them.
    // Keys must match the page's spelling exactly, and an empty list means that nothing is read
    // from the payload.
    static const std::vector<CommandSpec> table = {
        {"check_server", M::async, {{"url", K::str, false}}, S::none},
        {"check_url", M::async, {{"url", K::str, false}}, S::none},
        {"open_hub_window", M::async, {}, S::app},
        {"focus_main_window", M::async, {}, S::app},
        {"open_app_window", M::async, {{"baseDomain", K::str, false}, {"host", K::str, false}, {"title", K::str, false}}, S::app},
        {"open_secure_browser", M::async, {{"baseDomain", K::str, false}, {"url", K::str, true}}, S::app},
        {"default_base_domain", M::sync, {}, S::none},
        {"tray_device_status", M::sync, {{"level", K::str, false}, {"tooltip", K::str, false}, {"menu", K::str, false}}, S::app},
        {"get_credentials", M::sync, {{"username", K::str, false}}, S::none},
        {"store_credentials", M::sync, {{"serverUrl", K::str, false}, {"username", K::str, false}, {"token", K::str, false}}, S::none},
        {"delete_credentials", M::sync, {{"username", K::str, false}}, S::none},
        {"get_system_info", M::sync, {}, S::none},
        {"chat_vault_get", M::sync, {{"name", K::str, false}}, S::app | S::window},
        {"chat_vault_set", M::sync, {{"name", K::str, false}, {"value", K::str, false}}, S::app | S::window},
        {"chat_vault_delete", M::sync, {{"name", K::str, false}}, S::app | S::window},
        {"open_chat_window", M::async, {{"baseDomain", K::str, false}, {"tenant", K::str, true}}, S::app},
        {"mail_oauth_start", M::async, {{"accountId", K::str, false}, {"issuer", K::str, false}, {"clientId", K::str, false}, {"loginHint", K::str, true}}, S::app | S::mail_state},
        {"mail_oauth_complete", M::async, {{"callbackUrl", K::str, false}}, S::mail_state},
        {"mail_provision_cert_start", M::async, {{"portalUrl", K::str, false}, {"accountId", K::str, false}, {"email", K::str, false}}, S::none},
        {"mail_provision_cert_poll", M::async, {{"portalUrl", K::str, false}, {"accountId", K::str, false}, {"deviceCode", K::str, false}}, S::none},
        {"dav_request", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}, {"req", K::dav_request, false}}, S::none},
        {"directory_request", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_test_connection", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_list_folders", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_list_messages", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"page", K::u32, false}, {"pageSize", K::u32, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_fetch_message", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uid", K::u32, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_fetch_attachment", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uid", K::u32, false}, {"index", K::u64, true}, {"partId", K::str, true}, {"contentId", K::str, true}, {"secrets", K::secrets, true}}, S::none},
        {"mail_fetch_raw", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uid", K::u32, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_search", M::async, {{"account", K::account, false}, {"query", K::search_query, false}, {"limit", K::u32, true}, {"secrets", K::secrets, true}}, S::none},
        {"mail_set_flag", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uid", K::u32, false}, {"flag", K::str, false}, {"add", K::boolean, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_store_flags", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uids", K::u32_list, false}, {"flags", K::str_list, false}, {"add", K::boolean, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_move_message", M::async, {{"account", K::account, false}, {"src", K::str, false}, {"dst", K::str, false}, {"uid", K::u32, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_move_messages", M::async, {{"account", K::account, false}, {"src", K::str, false}, {"dst", K::str, false}, {"uids", K::u32_list, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_copy_messages", M::async, {{"account", K::account, false}, {"src", K::str, false}, {"dst", K::str, false}, {"uids", K::u32_list, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_delete_messages", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uids", K::u32_list, false}, {"permanent", K::boolean, true}, {"secrets", K::secrets, true}}, S::none},
        {"mail_expunge", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_append", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"rawBase64", K::str, false}, {"flags", K::str_list, true}, {"secrets", K::secrets, true}}, S::none},
        {"mail_folder_create", M::async, {{"account", K::account, false}, {"name", K::str, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_folder_rename", M::async, {{"account", K::account, false}, {"from", K::str, false}, {"to", K::str, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_folder_delete", M::async, {{"account", K::account, false}, {"name", K::str, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_folder_status", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_send_message", M::async, {{"account", K::account, false}, {"message", K::outgoing_message, false}, {"replyToRef", K::reply_ref, true}, {"draftUid", K::u32, true}, {"draftFolder", K::str, true}, {"skipSent", K::boolean, true}, {"secrets", K::secrets, true}}, S::none},
        {"mail_aliases", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}}, S::none},
        {"mail_logout", M::async, {{"accountId", K::str, false}}, S::mail_state},
        {"mail_idle_start", M::async, {{"account", K::account, false}, {"folder", K::str, true}, {"secrets", K::secrets, true}}, S::app | S::mail_state},
        {"mail_idle_stop", M::async, {{"accountId", K::str, false}}, S::mail_state},
        {"mail_list_folders_cached", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}}, S::app},
        {"mail_fetch_message_cached", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"uid", K::u32, false}, {"secrets", K::secrets, true}}, S::app},
        {"mail_sync_folder", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"limit", K::u32, true}, {"secrets", K::secrets, true}}, S::app},
        {"mail_sync_older", M::async, {{"account", K::account, false}, {"folder", K::str, false}, {"limit", K::u32, true}, {"secrets", K::secrets, true}}, S::app},
        {"mail_apply", M::async, {{"account", K::account, false}, {"op", K::outbox_op, false}, {"secrets", K::secrets, true}}, S::app},
        {"mail_outbox_flush", M::async, {{"account", K::account, false}, {"secrets", K::secrets, true}}, S::app},
        {"mail_outbox_status", M::async, {{"accountId", K::str, false}, {"secrets", K::secrets, true}}, S::app},
        {"mail_outbox_retry", M::async, {{"accountId", K::str, false}, {"id", K::i64, true}, {"secrets", K::secrets, true}}, S::app},
        {"mail_outbox_discard", M::async, {{"accountId", K::str, false}, {"id", K::i64, true}, {"secrets", K::secrets, true}}, S::app},
        {"mail_cache_page", M::async, {{"accountId", K::str, false}, {"folder", K::str, false}, {"page", K::u32, false}, {"pageSize", K::u32, false}, {"secrets", K::secrets, true}}, S::app},
        {"mail_cache_clear", M::async, {{"accountId", K::str, false}}, S::app},
        {"enroll_device_start", M::async, {{"portalUrl", K::str, false}, {"deviceName", K::str, false}}, S::app},
        {"enroll_device_poll", M::async, {{"portalUrl", K::str, false}, {"deviceCode", K::str, false}}, S::app},
        {"device_status", M::async, {}, S::none},
        {"vpn_status", M::sync, {}, S::app | S::vpn_manager},
        {"vpn_connect", M::sync, {{"exitNode", K::boolean, false}, {"preferProxy", K::boolean, false}}, S::app | S::vpn_manager},
        {"vpn_disconnect", M::sync, {}, S::app | S::vpn_manager},
        {"vpn_set_exit_node", M::sync, {{"enabled", K::boolean, false}}, S::app | S::vpn_manager},
    };
    // Returned by reference: a caller that copies the table gets rows at other addresses than
    // those find_command returns.
    return table;
}

// Finds a row by its exact name. The result stays valid until the program's static objects are
// destroyed, so it can be kept across calls. An unknown name gives null rather than an error; the
// caller has to check before it binds arguments.
const CommandSpec* find_command(std::string_view name) {
    // Bound by reference on purpose: with a copy, the pointer returned below would dangle as soon
    // as the function ends.
    const auto& t = command_table();
    // A linear scan that stops at the first match, so a second row with the same name could not be
    // reached. Names must stay unique, which nothing enforces when the table is built.
    auto it = std::find_if(t.begin(), t.end(), [&](const CommandSpec& c) { return c.name == name; });
    // The end iterator refers to no row, so it is turned into null before anything is
    // dereferenced.
    return it == t.end() ? nullptr : &*it;
}

}  // namespace halvrin::app::ipc
