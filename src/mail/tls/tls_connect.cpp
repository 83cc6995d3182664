/*
 * Opens verified TLS connections to a host, either from scratch or over a TCP socket that is
 * already connected. tls_connect resolves and connects, then hands its socket, host and
 * configuration to tls_handshake, which checks the name, binds the expected identity to the
 * session and runs the handshake. Each of the two network steps runs as a coroutine that yields an
 * error code, wrapped in a time limit, so a time-out and a network error are told apart and
 * reported as text. The expected name has to be set before the handshake starts, since
 * verification happens during it.
 */
#include "mail/tls/tls_connect.hpp"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace halvrin::mail {
namespace {

// One trailing dot, the fully qualified form, is dropped before the length limits apply. Thus
// "mail.example.org." passes, while "." becomes empty and fails.
bool is_dns_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label catches doubled dots: in "a..b" the second search starts at 2 and finds
        // the dot at 2, which gives a label of length 0.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The socket is held by reference and must outlive this coroutine; tls_connect keeps it in its own
// frame while it waits. Failures come back as error codes, not exceptions.
rt::Task<asio::error_code> resolve_and_connect(asio::ip::tcp::socket& socket, std::string host, std::uint16_t port) {
    asio::ip::tcp::resolver resolver(socket.get_executor());
    asio::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

rt::Task<asio::error_code> run_handshake(TlsSocket& s) {
    asio::error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace

bool is_valid_server_name(std::string_view host) {
    asio::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    return !ec || is_dns_name(host);
}

rt::Task<Result<TlsStream>> tls_connect(TlsConfig config, std::string host, std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    // One limit covers the name lookup and the attempts on all addresses together. An empty result
    // means the time ran out, so it must be tested before the error code inside is read.
    auto ec = co_await rt::with_timeout(resolve_and_connect(socket, host, port), kTcpConnectTimeout);
    if (!ec) co_return fail(fmt::format("tcp connect {}:{}: timed out after {} s", host, port, kTcpConnectTimeout.count()));
    if (*ec) co_return fail(fmt::format("tcp connect {}:{}: {}", host, port, ec->message()));
    co_return co_await tls_handshake(std::move(config), std::move(host), std::move(socket));
}

rt::Task<Result<TlsStream>> tls_handshake(TlsConfig config, std::string host, asio::ip::tcp::socket tcp) {
    asio::error_code addr_ec;
    auto addr = asio::ip::make_address(host, addr_ec);
    const bool is_ip = !addr_ec;
    if (!is_ip && !is_dns_name(host)) {
        asio::error_code ignored;
        // The close error is dropped so that the caller sees the invalid name as the cause.
        tcp.close(ignored);
        co_return fail(fmt::format("invalid server name {}: invalid dns name", host));
    }

    auto socket = std::make_unique<TlsSocket>(std::move(tcp), config->context);
    SSL* ssl = socket->native_handle();
    // The parameters belong to the SSL object and must not be freed here. The flag refuses
    // wildcards inside a label, such as "w*.example.org", but still allows "*.example.org".
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // The chain check alone accepts any name: the expected host must be set.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip) {
        // An address is matched against the certificate's IP entries, and no SNI is sent because
        // SNI carries DNS names only.
        X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str());
    } else {
        std::string name = host;
        // SNI and certificate names are written without the final dot, so it has to go before
        // either is set.
        if (!name.empty() && name.back() == '.') name.pop_back();
        SSL_set_tlsext_host_name(ssl, name.c_str());
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }

    auto ec = co_await rt::with_timeout(run_handshake(*socket), kTlsHandshakeTimeout);
    if (!ec) co_return fail(fmt::format("tls handshake {}: timed out after {} s", host, kTlsHandshakeTimeout.count()));
    if (*ec) {
        std::string cause = ec->message();
        // The handshake error alone seldom tells why a certificate was refused; the verify result
        // adds the reason, such as an expired certificate or a host-name mismatch.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) cause += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        co_return fail(fmt::format("tls handshake {}: {}", host, cause));
    }
    // In TlsStream the configuration is declared before the socket, so on destruction the socket
    // goes first and its context is still there.
    co_return TlsStream{std::move(config), std::move(socket)};
}

}  // namespace halvrin::mail
