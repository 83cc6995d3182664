/*
 * Finds the PEM pair of a client_cert account, in the given secrets or in the credential store,
 * and builds the account's TLS set-up from it. A pair that cannot be found is only an empty
 * optional at first; account_tls_config turns it into an error. The keyring reader is shared by
 * the whole process and guarded by reader_mu.
 */
#include "mail/tls/client_cert.hpp"

#include "core/json/nesting.hpp"
#include "secrets/services.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace halvrin::mail {
namespace {

std::mutex reader_mu;
// Callers must hold reader_mu while they use the returned reference.
MailKeyringReader& reader_slot() {
    static MailKeyringReader reader;
    return reader;
}

Result<std::string> read_entry(const std::string& entry) {
    MailKeyringReader reader;
    {
        // The reader is copied under the lock and called outside it, so a slow credential store
        // does not hold up set_mail_keyring_reader.
        std::lock_guard lock(reader_mu);
        reader = reader_slot();
    }
    if (!reader) return secrets::mail_keyring_get(entry);
    return reader(entry);
}

std::optional<std::string> non_empty_string(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

void set_mail_keyring_reader(MailKeyringReader reader) {
    std::lock_guard lock(reader_mu);
    reader_slot() = std::move(reader);
}

std::optional<ClientCertPem> client_cert_for_account(const AccountConfig& account, const MailSecrets& secrets) {
    if (account.auth_method != AuthMethod::client_cert) return std::nullopt;
    // The halves are not mixed: with only one of them given, both come from the stored entry.
    if (secrets.cert_pem && secrets.key_pem) return ClientCertPem{*secrets.cert_pem, *secrets.key_pem};

    auto stored = read_entry("cert::" + account.id);
    if (!stored) return std::nullopt;
    auto parsed = json::parse_bounded(*stored);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto cert = non_empty_string(*parsed, "certificate_pem");
    if (!cert) return std::nullopt;
    auto key = non_empty_string(*parsed, "private_key_pem");
    if (!key) return std::nullopt;
    return ClientCertPem{std::move(*cert), std::move(*key)};
}

Result<TlsConfig> account_tls_config(const AccountConfig& account, const std::optional<ClientCertPem>& cert) {
    // A pair passed in for another sign-in method is ignored.
    if (account.auth_method != AuthMethod::client_cert) return build_tls_config(account.server_ca_pem, std::nullopt);
    if (!cert) return fail("client-cert auth requires a provisioned certificate");
    return build_tls_config(account.server_ca_pem, cert);
}

}  // namespace halvrin::mail
