// The mail account and token a client uses to sign in to the test Dovecot
// with XOAUTH2 as one of its users, and a port for the server out of reach.
#pragma once

#include "mail/model/records.hpp"
#include "support/dovecot.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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

// A loopback port nobody listens on: an account pointed at it finds its
// server down ("tcp connect 127.0.0.1:<port>: …").
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace halvrin::test
