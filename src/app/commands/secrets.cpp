// The login record and chat vault commands (src/secrets). The vault answers
// only the chat window's bundled page: its caller is checked first.
#include "app/commands/commands.hpp"
#include "app/shell/chat_window.hpp"
#include "secrets/chat_vault.hpp"
#include "secrets/services.hpp"

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;

Result<Json> get_credentials(const UsernameArgs& a) { return secrets::get_credentials(a.username); }

Result<Json> store_credentials(const StoreCredentialsArgs& a) {
    // All three are strings, so a swapped order would still compile; keep server URL, username,
    // token.
    return secrets::store_credentials(a.server_url, a.username, a.token);
}

Result<Json> delete_credentials(const UsernameArgs& a) { return secrets::delete_credentials(a.username); }

// The command's row in table.hpp supplies App and Window, so both stand in the signature although
// only the window's caller is read.
Result<Json> chat_vault_get(App&, const Window& w, const VaultNameArgs& a) {
    // Must come before the vault call: on a refusal the check's error is the answer and the vault
    // is not asked.
    if (auto s = shell::check_chat_caller(w.caller); !s) return fail(s.error());
    return secrets::chat_vault_get(a.name);
}

Result<Json> chat_vault_set(App&, const Window& w, const VaultSetArgs& a) {
    if (auto s = shell::check_chat_caller(w.caller); !s) return fail(s.error());
    return secrets::chat_vault_set(a.name, a.value);
}

Result<Json> chat_vault_delete(App&, const Window& w, const VaultNameArgs& a) {
    if (auto s = shell::check_chat_caller(w.caller); !s) return fail(s.error());
    return secrets::chat_vault_delete(a.name);
}

}  // namespace

Status register_secrets_commands(Commands& c) {
    // The braced list runs all six registrations before the loop starts, so a failed one does not
    // stop those after it; the loop then reports the first failure in list order.
    for (auto s : {c.on<"get_credentials">(&get_credentials), c.on<"store_credentials">(&store_credentials),
                   c.on<"delete_credentials">(&delete_credentials), c.on<"chat_vault_get">(&chat_vault_get),
                   c.on<"chat_vault_set">(&chat_vault_set), c.on<"chat_vault_delete">(&chat_vault_delete)}) {
        if (!s) return s;
    }
    return {};
}

}  // namespace halvrin::app::commands
