// The credential-store services of the program, the helpers through which the
// mail code and the chat vault reach the secret store, and the page's
// login-record commands.
#pragma once

#include "core/result.hpp"
#include "secrets/secret_store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::secrets {

inline constexpr std::string_view kLoginService = "halvrin-dorv";
inline constexpr std::string_view kChatService = "halvrin-dorv-chat";
inline constexpr std::string_view kMailService = "halvrin-dorv-mail";
inline constexpr std::string_view kDeviceService = "halvrin-dorv-device";

// --- mail secrets (service "halvrin-dorv-mail") --------------------------------
// Entry names: "cert::{id}", "oauth::{id}", "cache-key::{id}", "pending-csr::{id}".
//
// The error text of a missing entry is "No matching entry found in secure
// storage". Code that must tell "absent" from "store unavailable" (to create
// a fresh key only when absent) calls secret_load(kMailService, entry) and
// checks error().is_no_entry().

Result<std::string> mail_keyring_get(std::string_view entry);
Status mail_keyring_set(std::string_view entry, std::string_view value);
// Removes the entry and its chunks; a missing entry is success, a store
// failure is reported (the caller decides whether it matters).
Status mail_keyring_delete(std::string_view entry);

// --- chat vault secrets (service "halvrin-dorv-chat") ---------------------------

// The text, nullopt when nothing is stored, or an error text.
Result<std::optional<std::string>> chat_vault_keyring_get(std::string_view entry);
Status chat_vault_keyring_set(std::string_view entry, std::string_view value);
Status chat_vault_keyring_delete(std::string_view entry);

// --- login record (service "halvrin-dorv") -------------------------------------

// The stored form: {"server_url":…,"token":…,"username":…}, compact, keys in
// byte order.
std::string login_record_json(std::string_view server_url, std::string_view token, std::string_view username);

// Synchronous commands. Each resolves with the JSON value or rejects with the
// error text.
Result<nlohmann::json> get_credentials(const std::string& username);
Result<nlohmann::json> store_credentials(const std::string& server_url, const std::string& username,
                                         const std::string& token);
Result<nlohmann::json> delete_credentials(const std::string& username);

}  // namespace halvrin::secrets
