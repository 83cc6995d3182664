#include "app/ipc/handlers.hpp"

#include "core/hosts/hosts.hpp"
#include "framework/bridge.hpp"
#include "secrets/chat_vault.hpp"
#include "secrets/services.hpp"

namespace halvrin::app::ipc {

namespace {

using Json = nlohmann::json;

// The vault checks its caller itself: the window label and the calling frame
// as the transport learnt them from the web engine.
secrets::VaultCaller vault_caller(const fw::Caller& c) {
    return secrets::VaultCaller{c.window, Result<std::string>(c.url), c.main_frame, std::string(fw::kAppScheme)};
}

const std::string& str(const Call& c, std::string_view key) { return c.args.get<std::string>(key); }

}  // namespace

Status register_available_handlers(Dispatcher& d) {
    const std::pair<std::string_view, SyncHandler> handlers[] = {
        {"default_base_domain", [](const Call&) -> Result<Json> { return Json(hosts::default_base_domain()); }},
        {"get_system_info", [](const Call&) -> Result<Json> { return secrets::get_system_info(); }},
        {"get_credentials", [](const Call& c) { return secrets::get_credentials(str(c, "username")); }},
        {"store_credentials",
         [](const Call& c) {
             return secrets::store_credentials(str(c, "serverUrl"), str(c, "username"), str(c, "token"));
         }},
        {"delete_credentials", [](const Call& c) { return secrets::delete_credentials(str(c, "username")); }},
        {"chat_vault_get", [](const Call& c) { return secrets::chat_vault_get(vault_caller(c.caller), str(c, "name")); }},
        {"chat_vault_set",
         [](const Call& c) {
             return secrets::chat_vault_set(vault_caller(c.caller), str(c, "name"), str(c, "value"));
         }},
        {"chat_vault_delete",
         [](const Call& c) { return secrets::chat_vault_delete(vault_caller(c.caller), str(c, "name")); }},
    };
    for (const auto& [name, handler] : handlers) {
        if (auto st = d.on_sync(name, handler); !st) return st;
    }
    return {};
}

}  // namespace halvrin::app::ipc
