#include "mail/tls/client_cert.hpp"
#include "mail/tls/tls_config.hpp"
#include "mail/tls/tls_connect.hpp"

#include "support/scripted_imap.hpp"
#include "support/test_ca.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvrin::mail {
namespace {

using test::TestCa;

const std::string kBadBase64Cert = "-----BEGIN CERTIFICATE-----\nMIIB!!!!not base64@@@\n-----END CERTIFICATE-----\n";
const std::string kUnrelated = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";

struct BuildCase {
    const char* name;
    std::optional<std::string> server_ca;
    std::optional<ClientCertPem> client;
    std::string error_prefix;  // empty: the build succeeds
    bool has_client_cert = false;
};

TEST(BuildTlsConfig, AcceptsAndRefusesTheDocumentedInputs) {
    const auto& ca = TestCa::shared();
    const auto client = ca.client("user@example.test");
    const auto other = TestCa::other().client("someone@example.test");
    const std::string encrypted_key =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBAA==\n-----END ENCRYPTED PRIVATE KEY-----\n";

    const BuildCase cases[] = {
        {"nothing given", std::nullopt, std::nullopt, "", false},
        {"empty server CA", std::string(), std::nullopt, "", false},
        {"server CA with a key section after it", ca.ca_pem + client.key_pem, std::nullopt, "", false},
        {"server CA text without certificates", kUnrelated, std::nullopt, "", false},
        {"damaged server CA wins over a bad client cert", kBadBase64Cert,
         ClientCertPem{"no pem", "no pem"}, "server CA parse: ", false},
        {"client cert and key", std::nullopt, ClientCertPem{client.cert_pem, client.key_pem}, "", true},
        {"key after an unrelated section", ca.ca_pem,
         ClientCertPem{client.cert_pem, kUnrelated + client.key_pem}, "", true},
        {"no certificate in the cert text", std::nullopt, ClientCertPem{client.key_pem, client.key_pem},
         "client certificate PEM contained no certificates", false},
        {"damaged cert text", std::nullopt, ClientCertPem{kBadBase64Cert, client.key_pem}, "client cert parse: ",
         false},
        {"no key in the key text", std::nullopt, ClientCertPem{client.cert_pem, client.cert_pem},
         "client key PEM contained no private key", false},
        {"encrypted key is never unlocked", std::nullopt, ClientCertPem{client.cert_pem, encrypted_key},
         "client key PEM contained no private key", false},
        {"key of another certificate", std::nullopt, ClientCertPem{client.cert_pem, other.key_pem},
         "client auth cert: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build_tls_config(c.server_ca, c.client);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ((*r)->has_client_cert, c.has_client_cert);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
        }
    }
}

TEST(BuildTlsConfig, CompilesInThePublicRoots) { EXPECT_GT(builtin_root_count(), 100u); }

// --- handshakes against a local TLS server -----------------------------------

struct HandshakeCase {
    const char* name;
    std::vector<std::string> server_names;  // names in the server's certificate
    std::string connect_host;
    bool trust_test_ca;
    std::string error_prefix;  // empty: connects
};

// Result has no empty state, which a task run from a test thread needs.
using halvrin::test::run_task;

rt::Task<Result<TlsStream>> connect_to(TlsConfig config, std::string host, std::uint16_t port) {
    co_return co_await tls_connect(std::move(config), std::move(host), port);
}

TEST(TlsConnect, VerifiesChainAndHostName) {
    const HandshakeCase cases[] = {
        {"trusted, IP address in the certificate", {"127.0.0.1"}, "127.0.0.1", true, ""},
        {"trusted, DNS name in the certificate", {"localhost"}, "localhost", true, ""},
        {"chain not trusted without the account CA", {"127.0.0.1"}, "127.0.0.1", false, "tls handshake 127.0.0.1: "},
        {"certificate for another name", {"mail.other.test"}, "127.0.0.1", true, "tls handshake 127.0.0.1: "},
        {"certificate for another DNS name", {"mail.other.test"}, "localhost", true, "tls handshake localhost: "},
        {"host that is no server name", {"127.0.0.1"}, "bad_host!", true, ""},  // resolves nowhere: tcp error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedImapServer server([](test::ScriptedConn& conn) { conn.send("* OK hi\r\n"); },
                                        c.server_names);
        auto config = build_tls_config(c.trust_test_ca ? std::optional(TestCa::shared().ca_pem) : std::nullopt,
                                       std::nullopt);
        ASSERT_TRUE(config.ok());
        auto r = run_task(connect_to(*config, c.connect_host, server.port()));
        if (std::string(c.connect_host) == "bad_host!") {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().rfind("tcp connect bad_host!:", 0), 0u) << r.error();
            continue;
        }
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            if (c.connect_host == "localhost") {
                EXPECT_EQ(server.server_name(), "localhost");
            }
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
        }
    }
}

rt::Task<Result<TlsStream>> handshake_on(TlsConfig config, std::string host, std::uint16_t port) {
    asio::ip::tcp::socket tcp(co_await asio::this_coro::executor);
    co_await tcp.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return co_await tls_handshake(std::move(config), std::move(host), std::move(tcp));
}

TEST(TlsConnect, RefusesAHostTextThatIsNoServerName) {
    test::ScriptedImapServer server([](test::ScriptedConn&) {});
    auto config = build_tls_config(TestCa::shared().ca_pem, std::nullopt);
    ASSERT_TRUE(config.ok());
    auto r = run_task(handshake_on(*config, "bad host!", server.port()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid server name bad host!: invalid dns name");
}

// --- the client certificate of an account -----------------------------------

TEST(ClientCertForAccount, PicksSecretsOrTheStoredEntry) {
    AccountConfig cert_account;
    cert_account.id = "acc-1";
    cert_account.auth_method = AuthMethod::client_cert;
    AccountConfig oauth_account = cert_account;
    oauth_account.auth_method = AuthMethod::oauth2;

    std::optional<std::string> stored;
    std::vector<std::string> asked;
    set_mail_keyring_reader([&](const std::string& entry) -> Result<std::string> {
        asked.push_back(entry);
        if (!stored) return fail("No matching entry found in secure storage");
        return *stored;
    });

    MailSecrets both;
    both.cert_pem = "CERT";
    both.key_pem = "KEY";
    MailSecrets half;
    half.cert_pem = "HALF";

    struct Case {
        const char* name;
        const AccountConfig* account;
        const MailSecrets secrets;
        std::optional<std::string> stored;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"oauth2 account ignores a full pair", &oauth_account, both,
         R"({"certificate_pem":"C","private_key_pem":"K"})", std::nullopt},
        {"pair from the secrets", &cert_account, both, std::nullopt, std::pair{"CERT", "KEY"}},
        {"half pair uses the stored entry", &cert_account, half,
         R"({"certificate_pem":"C","private_key_pem":"K","ca_chain_pem":"X"})", std::pair{"C", "K"}},
        {"nothing stored", &cert_account, {}, std::nullopt, std::nullopt},
        {"stored text is no JSON", &cert_account, {}, "not json", std::nullopt},
        {"stored entry followed by NUL and more", &cert_account, {},
         std::string(R"({"certificate_pem":"C","private_key_pem":"K"})") + std::string("\0garbage{", 9), std::nullopt},
        {"empty private key", &cert_account, {}, R"({"certificate_pem":"C","private_key_pem":""})", std::nullopt},
        {"key of another type", &cert_account, {}, R"({"certificate_pem":"C","private_key_pem":5})", std::nullopt},
        {"key missing", &cert_account, {}, R"({"certificate_pem":"C"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored = c.stored;
        asked.clear();
        auto r = client_cert_for_account(*c.account, c.secrets);
        ASSERT_EQ(r.has_value(), c.expected.has_value());
        if (r) {
            EXPECT_EQ(r->cert_pem, c.expected->first);
            EXPECT_EQ(r->key_pem, c.expected->second);
        }
        if (c.account == &oauth_account) {
            EXPECT_TRUE(asked.empty());
        }
        if (!c.secrets.cert_pem && c.account == &cert_account) {
            EXPECT_EQ(asked, std::vector<std::string>{"cert::acc-1"});
        }
    }
    set_mail_keyring_reader(nullptr);
}

}  // namespace
}  // namespace halvrin::mail
