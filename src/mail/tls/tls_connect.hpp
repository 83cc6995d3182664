// Opening a TLS connection to a mail server with a configuration from
// build_tls_config: TCP connect, server name, handshake with certificate and
// host-name verification (SNI always sent for DNS names).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/tls/tls_config.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace halvrin::mail {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// A connected, verified TLS stream. It keeps its configuration alive.
struct TlsStream {
    TlsConfig config;
    std::unique_ptr<TlsSocket> socket;
};

// Upper bounds for the connection steps; a silent peer ends in an error.
inline constexpr std::chrono::seconds kTcpConnectTimeout{30};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{30};

// Resolves host, connects (trying every address) and runs tls_handshake.
// Errors: "tcp connect {}:{}: {}", then those of tls_handshake.
rt::Task<Result<TlsStream>> tls_connect(TlsConfig config, std::string host, std::uint16_t port);

// Takes over a connected TCP socket. The host must be a DNS name or an IP
// address literal ("invalid server name {}: {}" otherwise; the socket is
// closed); the server certificate must chain to a trusted root and match it
// ("tls handshake {}: {}").
rt::Task<Result<TlsStream>> tls_handshake(TlsConfig config, std::string host, asio::ip::tcp::socket tcp);

// Whether text is usable as a TLS server name: an IP address literal or a
// DNS name of letters, digits, "-" and "_" in labels of 1 to 63 characters.
bool is_valid_server_name(std::string_view host);

}  // namespace halvrin::mail
