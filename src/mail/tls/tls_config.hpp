// The one TLS client set-up of every mail connection (IMAP, IDLE, SMTP):
// which servers are trusted and which certificate the client presents.
#pragma once

#include "core/result.hpp"

#include <asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace halvrin::mail {

// The certificate (optionally followed by its chain) and the private key that
// a client_cert account presents, both as PEM text.
struct ClientCertPem {
    std::string cert_pem;
    std::string key_pem;
};

// A finished client configuration. Immutable once built; connections share it.
struct TlsClientConfig {
    explicit TlsClientConfig(asio::ssl::context c) : context(std::move(c)) {}
    asio::ssl::context context;
    bool has_client_cert = false;
};
using TlsConfig = std::shared_ptr<TlsClientConfig>;

// Trusts the built-in public roots plus every certificate of server_ca_pem
// (never instead of them), TLS 1.2 and 1.3 only, and presents the client
// certificate when one is given. Host-name checks happen per connection
// (tls_handshake). Never reads the system's certificate store and never asks
// for a pass phrase.
//
// Errors: "server CA parse: {}", "server CA add: {}", "client cert parse: {}",
// "client certificate PEM contained no certificates", "client key parse: {}",
// "client key PEM contained no private key", "client auth cert: {}".
Result<TlsConfig> build_tls_config(const std::optional<std::string>& server_ca_pem,
                                   const std::optional<ClientCertPem>& client_cert);

// How many roots are compiled in (the table generated from the build host's
// CA bundle).
unsigned builtin_root_count();

}  // namespace halvrin::mail
