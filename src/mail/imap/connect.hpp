// Opening one authenticated IMAP session for one piece of work: token,
// certificate, TLS configuration, TLS from the first byte, greeting,
// AUTHENTICATE (XOAUTH2 or EXTERNAL). Each call connects anew (the commands
// keep opened sessions in their pool, mail/commands/session_pool.hpp).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"
#include "mail/model/account.hpp"
#include "mail/tls/tls_config.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvrin::mail {

// The account's valid token set (none for client_cert accounts), or an
// error text. The mail commands own the real getter (refresh and store-back)
// and install it at start-up; until then the set handed over in the secrets
// is used as it is.
using AccessTokenGetter =
    std::function<rt::Task<Result<std::optional<TokenSet>>>(const AccountConfig&, const MailSecrets&)>;
void set_access_token_getter(AccessTokenGetter getter);

// The token set through the installed getter, or the one handed over in the
// secrets ("no stored OAuth token; please log in" without one); none for
// client_cert accounts. Used by every IMAP connection that signs in.
rt::Task<Result<std::optional<TokenSet>>> sign_in_token_set(const AccountConfig& account, const MailSecrets& secrets);

// Errors, in the order they can arise: the token getter's text; "client-cert
// auth requires a provisioned certificate"; build_tls_config's texts;
// "tcp connect {}:{}: {}"; "invalid server name {}: {}"; "tls handshake {}:
// {}"; the greeting's read errors; "OAuth2 auth requires an access token";
// "IMAP {} auth failed: {}" and the exchange's transport errors. From the
// TCP connect to the end of the authentication the opening has at most
// kImapOpenTimeout: "imap read: connection opening not completed within {} s".
rt::Task<Result<ImapSession>> imap_connect_account(const AccountConfig& account, const MailSecrets& secrets);

// The two halves of imap_connect_account: what the account signs in with
// (the token getter's text is its error), then the opening with it (the
// other texts above).
struct SignInMaterial {
    std::optional<std::string> token;
    // When the token stops being valid (Unix seconds): a session signed in
    // with it is not to be used past then. None without a token.
    std::optional<std::uint64_t> token_expires_at;
    std::optional<ClientCertPem> cert;
};
rt::Task<Result<SignInMaterial>> imap_sign_in_material(const AccountConfig& account, const MailSecrets& secrets);
rt::Task<Result<ImapSession>> imap_connect_with(const AccountConfig& account, const SignInMaterial& material);

}  // namespace halvrin::mail
