// With every log line switched on, signing in with a token or a client
// certificate, a refused token, and storing the secrets leave no token, key or
// secret value in the log.
#include "core/log.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "platform/memory_credential_store.hpp"
#include "secrets/services.hpp"

#include "imap_test_util.hpp"
#include "support/dovecot.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

using test::Dovecot;
using testing::run_task;

// Signs in to the test Dovecot with a valid token, a revoked token and a client certificate, then
// stores two values through the keyring, all at trace level, and searches the captured log for the
// secrets. sign_in reports a failed connection as its error text and success as an empty string.
// The credential backend and log level are set before the capture starts, and the log text is
// copied out while the capture is still alive.
rt::Task<std::string> sign_in(AccountConfig account, MailSecrets secrets) {
    auto s = co_await imap_connect_account(account, secrets);
    if (!s) co_return s.error();
    (void)co_await imap_run_command(*s, "NOOP");
    (void)co_await imap_run_command(*s, "LOGOUT");
    co_return std::string{};
}

// The PEM body without its armour lines: what would show if a key were logged.
std::string pem_body_line(const std::string& pem) {
    // Cuts out the second line, between the first and second line breaks. A single line still
    // matches if the log writes the key with its breaks escaped or split.
    auto start = pem.find('\n') + 1;
    return pem.substr(start, pem.find('\n', start) - start);
}

TEST(LogSecrets, NoSecretReachesTheLogAtAnyLevel) {
    auto& d = Dovecot::shared();
    const auto user = d.make_user("logsecrets");
    const auto refused = d.add_token(user.email);
    // Issued and then revoked, so the refused sign-in carries a token the server itself made up.
    d.revoke_token(refused);
    const auto cert = d.client_cert(user.email);

    AccountConfig account;
    account.id = "acc-log";
    account.email = user.email;
    account.imap_host = d.host();
    account.imap_port = d.imap_port();
    account.server_ca_pem = d.ca_pem();

    auto previous = secrets::install_credential_backend(std::make_shared<platform::MemoryCredentialBackend>());
    log::configure("trace", "never");
    std::string text;
    {
        log::Capture capture;
        MailSecrets by_token;
        by_token.oauth = TokenSet{};
        by_token.oauth->access_token = user.token;
        by_token.oauth->expires_at = 4102444800;
        account.auth_method = AuthMethod::oauth2;
        EXPECT_EQ(run_task(sign_in(account, by_token)), "");

        MailSecrets bad_token = by_token;
        bad_token.oauth->access_token = refused;
        // This sign-in has to fail, or the log would hold nothing from the refusal path.
        EXPECT_NE(run_task(sign_in(account, bad_token)), "");

        MailSecrets by_cert;
        by_cert.cert_pem = cert.cert_pem;
        by_cert.key_pem = cert.key_pem;
        account.auth_method = AuthMethod::client_cert;
        EXPECT_EQ(run_task(sign_in(account, by_cert)), "");

        EXPECT_TRUE(secrets::mail_keyring_set("oauth::acc-log", "{\"access_token\":\"" + user.token + "\"}").ok());
        EXPECT_TRUE(secrets::mail_keyring_set("cache-key::acc-log", "c2OuftJ6BRHdS8zoZFcdlK38FLh2UU==").ok());
        text = capture.text();
    }
    log::configure("error", "never");
    secrets::install_credential_backend(previous);

    for (const auto& secret : {user.token, refused, pem_body_line(cert.key_pem),
                               std::string("c2OuftJ6BRHdS8zoZFcdlK38FLh2UU==")}) {
        // An empty secret would be found at position 0 and fail here, so a missing value cannot
        // pass unnoticed.
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret appears in the log:\n" << text;
    }
}

}  // namespace
}  // namespace halvrin::mail
