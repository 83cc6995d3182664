/*
 * Converts the account records between JSON and C++ structs, driven by tables instead of
 * hand-written parsing. Each record has a key array, a RecordSpec saying how its fields are read,
 * and a field-index function; key array and spec are joined by position alone. The read_*
 * functions run such a table over a cursor, and the deserialize_* functions and
 * token_set_from_text wrap them for an IPC value or a whole text. Only the token set is also
 * written here, so its key names stand in three places that have to agree: key array, spec and
 * serializer.
 */
#include "mail/model/account.hpp"

namespace halvrin::mail {

using json::Cursor;
using json::Field;
using json::Presence;
using json::read_into;
using json::RecordSpec;

namespace {

// The position of a name is the value of its enumerator, since read_security casts the index:
// "starttls" is at 1 and becomes Security::starttls. Reordering this list or the enum alone would
// swap the meanings.
constexpr std::string_view kSecurityNames[] = {"tls", "starttls"};
// Same order as AuthMethod, for the cast in read_auth_method: "client_cert" at 1 gives
// AuthMethod::client_cert.
constexpr std::string_view kAuthMethodNames[] = {"oauth2", "client_cert"};

// Has to keep the order of kAccountSpec, as the position found here is the field number:
// "imap_port" is 4 in both. A key inserted in one list only would send later values to the wrong
// member.
constexpr std::string_view kAccountKeys[] = {
    "id",          "email",         "display_name", "imap_host",       "imap_port",
    "imap_security", "smtp_host",   "smtp_port",    "smtp_security",   "auth_method",
    "oauth_issuer", "oauth_client_id", "server_ca_pem", "dav_base_url", "directory_url"};
constexpr std::string_view kSecretsKeys[] = {"oauth", "cert_pem", "key_pem", "cache_key"};
constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "expires_at", "email",
                                           "aliases",      "issuer",        "client_id"};

// read_into takes a reader of one cursor as template argument, so the two-argument read_optional
// needs this named wrapper.
Result<std::optional<TokenSet>> read_optional_token_set(Cursor& c) { return json::read_optional(c, read_token_set); }

constexpr auto R = Presence::required;
constexpr auto O = Presence::optional;
// Stands on plain members too, whose defaults are the initialisers in the struct: 993 and tls for
// IMAP, 587 and starttls for SMTP.
constexpr auto D = Presence::defaulted;

using AC = AccountConfig;
const RecordSpec<AC, 15> kAccountSpec{
    "AccountConfig",
    account_config_field_index,
    {{
        {"id", R, read_into<&AC::id, json::read_string>},
        {"email", R, read_into<&AC::email, json::read_string>},
        {"display_name", D, read_into<&AC::display_name, json::read_optional_string>},
        {"imap_host", R, read_into<&AC::imap_host, json::read_string>},
        {"imap_port", D, read_into<&AC::imap_port, json::read_u16>},
        {"imap_security", D, read_into<&AC::imap_security, read_security>},
        {"smtp_host", R, read_into<&AC::smtp_host, json::read_string>},
        {"smtp_port", D, read_into<&AC::smtp_port, json::read_u16>},
        {"smtp_security", D, read_into<&AC::smtp_security, read_security>},
        {"auth_method", R, read_into<&AC::auth_method, read_auth_method>},
        {"oauth_issuer", D, read_into<&AC::oauth_issuer, json::read_optional_string>},
        {"oauth_client_id", D, read_into<&AC::oauth_client_id, json::read_optional_string>},
        {"server_ca_pem", D, read_into<&AC::server_ca_pem, json::read_optional_string>},
        {"dav_base_url", D, read_into<&AC::dav_base_url, json::read_optional_string>},
        {"directory_url", D, read_into<&AC::directory_url, json::read_optional_string>},
    }}};

using MS = MailSecrets;
// An oauth object that is present is still held to kTokenSpec, where access_token, expires_at,
// issuer and client_id are required.
const RecordSpec<MS, 4> kSecretsSpec{
    "MailSecrets",
    mail_secrets_field_index,
    {{
        {"oauth", O, read_into<&MS::oauth, read_optional_token_set>},
        {"cert_pem", O, read_into<&MS::cert_pem, json::read_optional_string>},
        {"key_pem", O, read_into<&MS::key_pem, json::read_optional_string>},
        {"cache_key", O, read_into<&MS::cache_key, json::read_optional_string>},
    }}};

using TS = TokenSet;
const RecordSpec<TS, 7> kTokenSpec{
    "TokenSet",
    token_set_field_index,
    {{
        {"access_token", R, read_into<&TS::access_token, json::read_string>},
        {"refresh_token", D, read_into<&TS::refresh_token, json::read_optional_string>},
        {"expires_at", R, read_into<&TS::expires_at, json::read_u64>},
        {"email", D, read_into<&TS::email, json::read_optional_string>},
        {"aliases", D, read_into<&TS::aliases, json::read_string_list>},
        {"issuer", R, read_into<&TS::issuer, json::read_string>},
        {"client_id", R, read_into<&TS::client_id, json::read_string>},
    }}};

}  // namespace

std::size_t account_config_field_index(std::string_view key) { return json::key_index(kAccountKeys, key); }
std::size_t mail_secrets_field_index(std::string_view key) { return json::key_index(kSecretsKeys, key); }
std::size_t token_set_field_index(std::string_view key) { return json::key_index(kTokenKeys, key); }

Result<Security> read_security(Cursor& c) {
    auto i = json::read_enum(c, kSecurityNames);
    // The error is passed on unchanged, and the early return keeps *i from being read when there
    // is no index.
    if (!i) return fail(std::move(i).error());
    return static_cast<Security>(*i);
}

Result<AuthMethod> read_auth_method(Cursor& c) {
    auto i = json::read_enum(c, kAuthMethodNames);
    if (!i) return fail(std::move(i).error());
    return static_cast<AuthMethod>(*i);
}

Result<AccountConfig> read_account_config(Cursor& c) { return json::read_record(c, kAccountSpec); }
Result<MailSecrets> read_mail_secrets(Cursor& c) { return json::read_record(c, kSecretsSpec); }
Result<TokenSet> read_token_set(Cursor& c) { return json::read_record(c, kTokenSpec); }

Result<Security> deserialize_security(const nlohmann::json& j) { return json::read_ipc(j, read_security); }
Result<AuthMethod> deserialize_auth_method(const nlohmann::json& j) { return json::read_ipc(j, read_auth_method); }
Result<AccountConfig> deserialize_account_config(const nlohmann::json& j) {
    return json::read_ipc(j, read_account_config);
}
Result<MailSecrets> deserialize_mail_secrets(const nlohmann::json& j) { return json::read_ipc(j, read_mail_secrets); }
// The lambda fixes the record reader for read_optional, which deals with null first;
// deserialize_mail_secrets has no such step and hands a null straight to the record reader.
Result<std::optional<MailSecrets>> deserialize_optional_mail_secrets(const nlohmann::json& j) {
    return json::read_ipc(j, [](Cursor& c) { return json::read_optional(c, read_mail_secrets); });
}
Result<TokenSet> deserialize_token_set(const nlohmann::json& j) { return json::read_ipc(j, read_token_set); }

Result<TokenSet> token_set_from_text(std::string_view text) { return json::read_whole_text(text, read_token_set); }

// Appends, so text already in out stays. The names match kTokenKeys, which lets
// token_set_from_text read the result back.
void serialize_token_set(const TokenSet& t, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("access_token", t.access_token)
        .field("refresh_token", t.refresh_token)
        .field("expires_at", t.expires_at)
        .field("email", t.email)
        .field("aliases", t.aliases)
        .field("issuer", t.issuer)
        .field("client_id", t.client_id)
        .close();
}

}  // namespace halvrin::mail
