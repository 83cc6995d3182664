// The chat page's key vault (service "halvrin-dorv-chat"): names and values
// checked, then kept in the credential store.
//
// Only the chat window showing the bundled chat page may use the vault. The
// framework's permission check does not cover the program's own commands, so
// the command handlers check the caller first (app/shell/chat_window.hpp,
// check_chat_caller) and reach these only when it is the chat window.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halvrin::secrets {

inline constexpr std::size_t kVaultValueMaxBytes = 8192;

// The name again, or "ungueltiger Tresor-Eintrag".
Result<std::string> check_vault_entry_name(const std::string& name);
// Canonical padded standard Base64 (RFC 4648 section 4), zero pad bits.
bool is_canonical_base64(std::string_view value);

// The vault commands, for a caller already checked; each resolves with the
// JSON value or rejects with the text. Checks run in this order: the name,
// the value's size ("Tresor-Wert zu gross"), the value's form ("Tresor-Wert
// ist kein Base64"); nothing reaches the store before they pass.
Result<nlohmann::json> chat_vault_get(const std::string& name);
Result<nlohmann::json> chat_vault_set(const std::string& name, const std::string& value);
Result<nlohmann::json> chat_vault_delete(const std::string& name);

}  // namespace halvrin::secrets
