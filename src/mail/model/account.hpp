// The account records: settings, secrets handed over by a page, OAuth tokens.
#pragma once

#include "core/json/json.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// How a connection is secured; written as "tls" or "starttls".
enum class Security { tls, starttls };

// How the account signs in; written as "oauth2" or "client_cert".
enum class AuthMethod { oauth2, client_cert };

inline const char* security_name(Security s) { return s == Security::tls ? "tls" : "starttls"; }
inline const char* auth_method_name(AuthMethod m) {
    return m == AuthMethod::oauth2 ? "oauth2" : "client_cert";
}

// OAuth tokens of one account.
struct TokenSet {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_at = 0;  // Unix seconds
    std::optional<std::string> email;
    std::vector<std::string> aliases;
    std::string issuer;
    std::string client_id;

    bool operator==(const TokenSet&) const = default;
};

// One mail account's settings, as the pages send them.
struct AccountConfig {
    std::string id;
    std::string email;
    std::optional<std::string> display_name;
    std::string imap_host;
    std::uint16_t imap_port = 993;
    Security imap_security = Security::tls;
    std::string smtp_host;
    std::uint16_t smtp_port = 587;
    Security smtp_security = Security::starttls;
    AuthMethod auth_method = AuthMethod::oauth2;
    std::optional<std::string> oauth_issuer;
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> server_ca_pem;
    std::optional<std::string> dav_base_url;
    std::optional<std::string> directory_url;

    bool operator==(const AccountConfig&) const = default;
};

// Secrets a page may pass in place of the stored ones.
struct MailSecrets {
    std::optional<TokenSet> oauth;
    std::optional<std::string> cert_pem;
    std::optional<std::string> key_pem;
    std::optional<std::string> cache_key;  // Base64

    bool operator==(const MailSecrets&) const = default;
};

// ---- JSON forms ------------------------------------------------------------
// Field-index maps give the field number of a key (byte-for-byte), or the
// record's field count for a key the record does not know (skip its value).
// read_* read from any cursor (IPC value, JSON text, buffered content).

std::size_t account_config_field_index(std::string_view key);  // 15 = ignore
std::size_t mail_secrets_field_index(std::string_view key);    // 4 = ignore
std::size_t token_set_field_index(std::string_view key);       // 7 = ignore

Result<Security> read_security(json::Cursor& c);
Result<AuthMethod> read_auth_method(json::Cursor& c);
Result<AccountConfig> read_account_config(json::Cursor& c);
Result<MailSecrets> read_mail_secrets(json::Cursor& c);
Result<TokenSet> read_token_set(json::Cursor& c);

// IPC value form (the parsed argument).
Result<Security> deserialize_security(const nlohmann::json& j);
Result<AuthMethod> deserialize_auth_method(const nlohmann::json& j);
Result<AccountConfig> deserialize_account_config(const nlohmann::json& j);
// The argument `secrets` when present and not null.
Result<MailSecrets> deserialize_mail_secrets(const nlohmann::json& j);
// The argument `secrets` as given: null gives none, an object or an array is
// read as above, anything else fails with "... expected struct MailSecrets".
// (An absent argument also gives none; the caller has no value to pass.)
Result<std::optional<MailSecrets>> deserialize_optional_mail_secrets(const nlohmann::json& j);
Result<TokenSet> deserialize_token_set(const nlohmann::json& j);

// The stored token set: one whole JSON text; errors carry their position.
Result<TokenSet> token_set_from_text(std::string_view text);

// Appends the compact JSON object.
void serialize_token_set(const TokenSet& t, std::string& out);
inline void write_value(std::string& out, const TokenSet& t) { serialize_token_set(t, out); }

}  // namespace halvrin::mail
