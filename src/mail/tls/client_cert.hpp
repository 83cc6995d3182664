// Finding the client certificate a client_cert account presents.
#pragma once

#include "core/result.hpp"
#include "mail/model/account.hpp"
#include "mail/tls/tls_config.hpp"

#include <functional>
#include <optional>
#include <string>

namespace halvrin::mail {

// Reads one entry of the mail credential-store service by name. Unset (the
// default) means the secret store's mail_keyring_get; tests may put in their
// own.
using MailKeyringReader = std::function<Result<std::string>(const std::string& entry)>;
void set_mail_keyring_reader(MailKeyringReader reader);

// None unless the account signs in with a client certificate. The pair from
// the secrets when both halves are there; otherwise the stored "cert::{id}"
// entry's "certificate_pem" and "private_key_pem" (both non-empty strings).
// Anything missing or unreadable gives none, never an error. Blocking: it may
// ask the credential store.
std::optional<ClientCertPem> client_cert_for_account(const AccountConfig& account, const MailSecrets& secrets);

// The TLS set-up of an account's connection: the certificate is presented
// only by client_cert accounts, which cannot sign in without one ("client-cert
// auth requires a provisioned certificate"); build_tls_config's texts else.
Result<TlsConfig> account_tls_config(const AccountConfig& account, const std::optional<ClientCertPem>& cert);

}  // namespace halvrin::mail
