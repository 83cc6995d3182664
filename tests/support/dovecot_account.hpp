// The mail account and token a client uses to sign in to the test Dovecot
// with XOAUTH2 as one of its users.
#pragma once

#include "mail/model/records.hpp"
#include "support/dovecot.hpp"

namespace halvrin::test {

inline mail::AccountConfig dovecot_account(const Dovecot& d, const DovecotUser& u) {
    mail::AccountConfig a;
    a.id = "acc";
    a.email = u.email;
    a.imap_host = d.host();
    a.imap_port = d.imap_port();
    a.auth_method = mail::AuthMethod::oauth2;
    a.server_ca_pem = d.ca_pem();
    return a;
}

inline mail::MailSecrets dovecot_secrets(const DovecotUser& u) {
    mail::MailSecrets s;
    mail::TokenSet t;
    t.access_token = u.token;
    t.expires_at = 4102444800;  // 2100-01-01: never expires during a test
    t.issuer = "https://id.example.test";
    t.client_id = "halvrin";
    s.oauth = t;
    return s;
}

}  // namespace halvrin::test
