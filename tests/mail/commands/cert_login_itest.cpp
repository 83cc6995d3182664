// From provisioning to mail: the account's certificate comes from the local
// portal (the request signed by the test CA that Dovecot trusts), lands in
// gnome-keyring under "cert::{id}", and the IMAP transport logs in with SASL
// EXTERNAL reading nothing but that record; a repeated "ready" keeps it.
#include "mail/cert/provision.hpp"
#include "secrets/services.hpp"

#include "platform/keyring_itest_env.hpp"
#include "support/cert_portal.hpp"
#include "support/dovecot.hpp"
#include "support/run_task.hpp"

#include "imap_login.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

using testing::imap_login;

TEST(ProvisionThenLogIn, TheStoredCertificateOpensImapWithExternal) {
    HALVRIN_REQUIRE_SECRET_SERVICE();
    auto& dovecot = test::Dovecot::shared();
    const auto user = dovecot.make_user("cert");
    test::CertPortal portal;
    CertDeps deps;
    deps.portal_url_check = [](std::string_view url) -> Result<std::string> { return std::string(url); };
    deps.portal_client.extra_ca_pem = test::HttpsServer::ca_pem();

    AccountConfig account;
    account.id = "itest-cert-" + user.email;
    account.email = user.email;
    account.imap_host = dovecot.host();
    account.imap_port = dovecot.imap_port();
    account.auth_method = AuthMethod::client_cert;
    account.server_ca_pem = dovecot.ca_pem();
    EXPECT_EQ(test::run_task(imap_login(account, MailSecrets{})), "client-cert auth requires a provisioned certificate");

    auto started = test::run_task(mail_provision_cert_start({portal.base_url(), account.id, user.email}, deps));
    ASSERT_TRUE(started) << started.error();
    const CertPollArgs poll{portal.base_url(), account.id, started->device_code};
    portal.approve(started->device_code);
    for (const char* expected : {"awaiting-csr", "ready"}) {
        auto r = test::run_task(mail_provision_cert_poll(poll, deps));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, expected);
    }
    auto record = secrets::mail_keyring_get(mail_cert_entry(account.id));
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(secrets::mail_keyring_get(pending_csr_entry(account.id)));

    EXPECT_EQ(test::run_task(imap_login(account, MailSecrets{})), "ok");

    auto again = test::run_task(mail_provision_cert_poll(poll, deps));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(secrets::mail_keyring_get(mail_cert_entry(account.id)).value_or(""), *record);
    EXPECT_EQ(test::run_task(imap_login(account, MailSecrets{})), "ok");

    (void)secrets::mail_keyring_delete(mail_cert_entry(account.id));
}

}  // namespace
}  // namespace halvrin::mail
