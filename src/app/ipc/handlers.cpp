/*
 * Ties eight synchronous commands to the functions that do their work. Small lambdas pull any
 * arguments out of the Call by their JSON keys and pass the result or error straight back; the
 * three chat vault commands first go through a check of the calling view.
 */
#include "app/ipc/handlers.hpp"

#include "app/shell/chat_window.hpp"
#include "app/shell/system_info.hpp"
#include "core/hosts/hosts.hpp"
#include "secrets/chat_vault.hpp"
#include "secrets/services.hpp"

namespace halvrin::app::ipc {

namespace {

using Json = nlohmann::json;

// The vault answers only the chat window's bundled page: the caller is
// checked before anything of the call is.
template <class F>
Result<Json> from_chat_window(const Call& c, F command) {
    // The command arrives as a lambda that has not run yet, so a refused caller gets the check's
    // error and the vault function is never reached.
    if (auto s = shell::check_chat_caller(c.caller); !s) return fail(s.error());
    return command();
}

const std::string& str(const Call& c, std::string_view key) { return c.args.get<std::string>(key); }

}  // namespace

Status register_available_handlers(Dispatcher& d) {
    const std::pair<std::string_view, SyncHandler> handlers[] = {
        {"default_base_domain", [](const Call&) -> Result<Json> { return Json(hosts::default_base_domain()); }},
        {"get_system_info", [](const Call&) -> Result<Json> { return shell::get_system_info(); }},
        {"get_credentials", [](const Call& c) { return secrets::get_credentials(str(c, "username")); }},
        {"store_credentials",
         [](const Call& c) {
             return secrets::store_credentials(str(c, "serverUrl"), str(c, "username"), str(c, "token"));
         }},
        {"delete_credentials", [](const Call& c) { return secrets::delete_credentials(str(c, "username")); }},
        {"chat_vault_get",
         [](const Call& c) { return from_chat_window(c, [&] { return secrets::chat_vault_get(str(c, "name")); }); }},
        {"chat_vault_set",
         [](const Call& c) {
             return from_chat_window(c, [&] { return secrets::chat_vault_set(str(c, "name"), str(c, "value")); });
         }},
        {"chat_vault_delete",
         [](const Call& c) { return from_chat_window(c, [&] { return secrets::chat_vault_delete(str(c, "name")); }); }},
    };
    for (const auto& [name, handler] : handlers) {
        // Stops at the first refusal; handlers registered before it stay in place. A name that is
        // missing from the table or marked async there is what on_sync refuses here.
        if (auto st = d.on_sync(name, handler); !st) return st;
    }
    return {};
}

}  // namespace halvrin::app::ipc
