// An OpenID Connect identity provider for tests, on an HttpsServer (TLS from
// the shared test CA). Its authorization endpoint answers as a browser session
// that is already signed in would: with a redirect to the client's
// redirect_uri carrying a fresh code and the state. Its token endpoint checks
// what a real provider checks: the code once only, the same redirect_uri and
// client_id, and the PKCE verifier against the challenge (S256); refresh
// tokens are rotated. Access tokens come from the test Dovecot when one is
// given, so that it accepts them for XOAUTH2.
//
//   IdentityProvider idp(&Dovecot::shared(), user.email);
//   ... sign in with issuer idp.issuer() and client id idp.client_id ...
#pragma once

#include "dovecot.hpp"
#include "https_server.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::test {

// Base64url without padding, SHA-256 and the S256 challenge, for fixtures.
std::string fixture_base64url(std::string_view bytes);
std::string fixture_s256(std::string_view verifier);
// An unsigned JWT ("alg":"none") carrying the JSON payload.
std::string fixture_jwt(std::string_view payload_json);
// "%" and two hex digits as their byte (and "+" as a space when asked).
std::string fixture_percent_decode(std::string_view text, bool plus_as_space = false);
// application/x-www-form-urlencoded pairs, decoded.
std::map<std::string, std::string> parse_form(std::string_view body);

class IdentityProvider {
public:
    static constexpr const char* kRealmPath = "/realms/test";

    // Over TLS unless `options` say otherwise (a plain provider on 127.0.0.1
    // is what a client that trusts only the system's roots can reach).
    IdentityProvider(Dovecot* dovecot, std::string email, HttpsServer::Options options = {});

    // "https://127.0.0.1:{port}/realms/test" ("http://…" without TLS).
    std::string issuer() const { return server.url(kRealmPath); }
    std::string auth_path() const { return std::string(kRealmPath) + "/protocol/openid-connect/auth"; }
    std::string token_path() const { return std::string(kRealmPath) + "/protocol/openid-connect/token"; }

    // What the next answers carry (set before use; read on the server thread).
    std::string client_id = "halvrin";
    std::vector<std::string> aliases;
    std::uint64_t expires_in = 3600;
    bool renewal_gives_refresh_token = true;
    // How long the token endpoint takes to answer.
    std::chrono::milliseconds token_delay{0};

    // The query parameters of each authorization request, decoded.
    std::vector<std::map<std::string, std::string>> authorizations() const;
    // The access and refresh tokens handed out, oldest first.
    std::vector<std::string> access_tokens() const;
    std::vector<std::string> refresh_tokens() const;
    // The token endpoint's requests with the given grant type.
    std::size_t token_requests(const std::string& grant_type) const;

    HttpsServer server;

private:
    HttpReply authorize(const HttpRequest& r);
    HttpReply token(const HttpRequest& r);
    HttpReply grant(const std::string& email);

    Dovecot* dovecot_;
    std::string email_;
    mutable std::mutex mu_;
    struct Code {
        std::string client_id, redirect_uri, challenge;
        bool used = false;
    };
    std::map<std::string, Code> codes_;
    std::vector<std::map<std::string, std::string>> authorizations_;
    std::vector<std::string> access_tokens_;
    std::vector<std::string> refresh_tokens_;
    std::map<std::string, bool> refresh_valid_;
    unsigned counter_ = 0;
};

}  // namespace halvrin::test
