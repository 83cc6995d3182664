// Opening authenticated sessions against a real Dovecot: XOAUTH2 with an
// access token, EXTERNAL with a client certificate, and their refusals.
#include "mail/imap/auth.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/select.hpp"
#include "mail/tls/client_cert.hpp"
#include "secrets/services.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "imap_test_util.hpp"
#include "support/dovecot.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

using test::Dovecot;
using testing::run_task;

// The server's own CA goes into the account, so the TLS handshake can verify a server that no
// system store knows; the "server CA not given" case takes it out again.
AccountConfig account_for(const Dovecot& d, const std::string& email, AuthMethod method) {
    AccountConfig a;
    a.id = "acc-" + email;
    a.email = email;
    a.imap_host = d.host();
    a.imap_port = d.imap_port();
    a.auth_method = method;
    a.server_ca_pem = d.ca_pem();
    return a;
}

MailSecrets token_secrets(const std::string& token) {
    MailSecrets s;
    TokenSet t;
    t.access_token = token;
    // Revoked tokens get this expiry too, so their refusal has to come from the server and not
    // from a local expiry check.
    t.expires_at = 4102444800;  // far ahead
    t.issuer = "https://id.example.test";
    t.client_id = "halvrin";
    s.oauth = t;
    return s;
}

MailSecrets cert_secrets(const test::TestCa::Issued& cert) {
    MailSecrets s;
    s.cert_pem = cert.cert_pem;
    s.key_pem = cert.key_pem;
    return s;
}

// When the opening fails, only error is set and the other fields keep their defaults.
struct Opened {
    std::string error;  // empty: opened
    std::uint32_t tag_counter = 0;
    bool selected = false;
    bool noop_ok = false;
};

// Both parameters are taken by value, so the coroutine frame holds its own copies across every
// suspension.
rt::Task<Opened> open_and_noop(AccountConfig account, MailSecrets secrets) {
    Opened out;
    auto s = co_await imap_connect_account(account, secrets);
    if (!s) {
        out.error = s.error();
        co_return out;
    }
    // Read before NOOP takes a tag of its own, so the count covers the opening alone.
    out.tag_counter = s->tag_counter;
    out.selected = s->selected.has_value();
    auto r = co_await imap_run_command(*s, "NOOP");
    // Two levels: the outer result says that a response arrived, the inner flag that the server
    // answered OK. The order matters, since r may be dereferenced only when it holds a response.
    out.noop_ok = r.ok() && r->ok;
    (void)co_await imap_run_command(*s, "LOGOUT");
    co_return out;
}

TEST(ImapConnectAccount, SignsInWithTokenOrCertificateAndReportsRefusals) {
    auto& d = Dovecot::shared();
    const auto alice = d.make_user("alice");
    const auto bob = d.make_user("bob");
    // An extra token for alice, revoked at once. Her first token must stay valid, because the
    // first case signs in with it.
    const auto revoked = d.add_token(alice.email);
    d.revoke_token(revoked);

    auto oauth = account_for(d, alice.email, AuthMethod::oauth2);
    auto cert = account_for(d, bob.email, AuthMethod::client_cert);
    // The variants are copies of the working account with one field changed, so a failure can be
    // put down to that field.
    auto untrusted = oauth;
    untrusted.server_ca_pem.reset();
    auto closed_port = oauth;
    closed_port.imap_port = 1;

    // One certificate has a good issuer and an unknown name, the other a known name and a foreign
    // issuer. They fail for different reasons, hence the different expected texts below.
    MailSecrets cert_of_stranger = cert_secrets(d.client_cert("stranger@example.test"));
    MailSecrets cert_of_other_ca = cert_secrets(test::TestCa::other().client(bob.email));
    // A client_cert account ignores a half pair and finds nothing stored.
    MailSecrets half;
    half.cert_pem = d.client_cert(bob.email).cert_pem;
    // Replaces the keyring lookup, so the result does not depend on what the machine running the
    // test has stored. It stays in force until the reset at the end of the test.
    set_mail_keyring_reader([](const std::string&) -> Result<std::string> {
        return fail("No matching entry found in secure storage");
    });

    struct Case {
        const char* name;
        AccountConfig account;
        MailSecrets secrets;
        std::string error;  // empty: opens; ending "…" means prefix
    };
    const Case cases[] = {
        {"XOAUTH2 with a valid token", oauth, token_secrets(alice.token), ""},
        {"EXTERNAL with the user's certificate", cert, cert_secrets(d.client_cert(bob.email)), ""},
        {"XOAUTH2 with a refused token", oauth, token_secrets(revoked),
         "IMAP XOAUTH2 auth failed: NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"XOAUTH2 with another user's token", oauth, token_secrets(bob.token),
         "IMAP XOAUTH2 auth failed: NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"EXTERNAL with a certificate of an unknown user", cert, cert_of_stranger, "IMAP EXTERNAL auth failed: …"},
        {"EXTERNAL with a certificate the server does not trust", cert, cert_of_other_ca, "…"},
        {"no token at all", oauth, MailSecrets{}, "no stored OAuth token; please log in"},
        {"client_cert account without a certificate", cert, half,
         "client-cert auth requires a provisioned certificate"},
        {"server CA not given", untrusted, token_secrets(alice.token), "tls handshake 127.0.0.1: …"},
        {"nothing listens", closed_port, token_secrets(alice.token), "tcp connect 127.0.0.1:1: …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_task(open_and_noop(c.account, c.secrets));
        if (c.error.empty()) {
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(out.tag_counter, 1u);  // AUTHENTICATE took A0001
            EXPECT_FALSE(out.selected);
            EXPECT_TRUE(out.noop_ok);
        } else if (c.error.size() >= 3 && c.error.substr(c.error.size() - 3) == "…") {
            // The ellipsis is three bytes in UTF-8 (E2 80 A6), hence the 3. "IMAP EXTERNAL auth
            // failed: …" is cut to "IMAP EXTERNAL auth failed: "; a lone "…" leaves an empty
            // prefix.
            const std::string prefix = c.error.substr(0, c.error.size() - 3);
            // Needed for the lone "…": an empty prefix matches anything, even a session that
            // opened.
            EXPECT_FALSE(out.error.empty());
            // An error shorter than the prefix is compared whole and fails the check; substr does
            // not throw here, as it starts at 0.
            EXPECT_EQ(out.error.substr(0, prefix.size()), prefix) << out.error;
        } else {
            EXPECT_EQ(out.error, c.error);
        }
    }
    // The next test reads the real store, so the stub must be gone by then. The loop uses only
    // EXPECT checks, which do not return early, so a failed case still gets here.
    set_mail_keyring_reader(nullptr);
}

TEST(ImapConnectAccount, UsesTheCertificateStoredInTheCredentialStore) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "needs the test session's keyring (scripts/test runs it)";
    }
    auto& d = Dovecot::shared();
    const auto u = d.make_user("stored");
    const auto cert = d.client_cert(u.email);
    auto account = account_for(d, u.email, AuthMethod::client_cert);
    account.id = "itest-" + u.email;
    // The opening finds the entry by this name, built from the account id. A change to the prefix
    // or to the JSON keys below has to be made on the reading side as well.
    const std::string entry = "cert::" + account.id;
    nlohmann::json stored = {{"certificate_pem", cert.cert_pem},
                             {"private_key_pem", cert.key_pem},
                             {"ca_chain_pem", d.ca_pem()}};
    auto put = secrets::mail_keyring_set(entry, stored.dump());
    ASSERT_TRUE(put.ok()) << put.error();
    // The secrets are empty, so the certificate can only come from the store. The entry is deleted
    // before the outcome is checked.
    auto out = run_task(open_and_noop(account, MailSecrets{}));
    (void)secrets::mail_keyring_delete(entry);
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.noop_ok);
}

// A transcript: each step appends a short word or an error text, and the test compares the whole
// list in order. If the opening fails, its error is the only entry.
struct CapsAndSelect {
    std::vector<std::string> results;
};

void note(std::vector<std::string>& results, const Status& st) { results.push_back(st.ok() ? "ok" : st.error()); }

rt::Task<CapsAndSelect> caps_and_select(AccountConfig account, MailSecrets secrets) {
    CapsAndSelect out;
    auto s = co_await imap_connect_account(account, secrets);
    if (!s) {
        out.results.push_back(s.error());
        co_return out;
    }
    // Asked in lower case and expected to be found, so the comparison must ignore case.
    auto c1 = co_await imap_capability(*s, "condstore");
    out.results.push_back(c1.ok() ? (*c1 ? "yes" : "no") : c1.error());
    // Every command takes a tag, so an unchanged counter proves that nothing was sent. Here it
    // shows that even a "no" is answered from the cached list; the same trick below catches a
    // second SELECT.
    const auto tags_before = s->tag_counter;
    auto c2 = co_await imap_capability(*s, "X-NOT-THERE");
    out.results.push_back(c2.ok() ? (*c2 ? "yes" : "no") : c2.error());
    out.results.push_back(s->tag_counter == tags_before ? "cached" : "asked again");
    note(out.results, co_await imap_select(*s, "INBOX"));
    const auto after_select = s->tag_counter;
    note(out.results, co_await imap_select(*s, "INBOX"));
    out.results.push_back(s->tag_counter == after_select ? "no second SELECT" : "second SELECT");
    note(out.results, co_await imap_select(*s, "Nowhere"));
    // In IMAP a failed SELECT also ends the previous selection, so INBOX must not be remembered as
    // selected.
    out.results.push_back(s->selected ? "selected" : "none selected");
    auto info = co_await imap_select_condstore(*s, "INBOX", std::nullopt);
    // Only the presence of the value is noted, not the number the server chose.
    out.results.push_back(info.ok() ? (info->highestmodseq ? "modseq" : "no modseq") : info.error());
    co_return out;
}

TEST(ImapSelect, CachesCapabilitiesAndSelection) {
    auto& d = Dovecot::shared();
    const auto u = d.make_user("sel");
    auto out = run_task(caps_and_select(account_for(d, u.email, AuthMethod::oauth2), token_secrets(u.token)));
    // Dovecot appends its timing to completions: "… Nowhere (0.001 + 0.000 secs)."
    for (auto& r : out.results) r = r.substr(0, r.find(" (0."));
    // Three entries for the capabilities, three for INBOX selected twice, two for the missing
    // mailbox and one for the CONDSTORE select.
    const std::vector<std::string> expected = {
        "yes", "no", "cached", "ok", "ok", "no second SELECT",
        "SELECT Nowhere failed: NO Mailbox doesn't exist: Nowhere", "none selected", "modseq",
    };
    EXPECT_EQ(out.results, expected);
}

}  // namespace
}  // namespace halvrin::mail
