/*
 * Builds the random values of a sign-in and the address that takes two of them to the identity
 * provider. generate_pkce draws the verifier and hashes it into the challenge, then draws the
 * state; the first failed draw ends it. authorization_url takes the challenge and the state but
 * not the verifier, which stays with the caller for the code exchange. Nothing is kept between
 * calls.
 */
#include "mail/oauth/pkce.hpp"

#include "core/crypto/base64.hpp"
#include "core/crypto/hash.hpp"
#include "core/crypto/random.hpp"
#include "core/hosts/hosts.hpp"

namespace halvrin::mail {

Result<std::string> random_base64url(std::size_t n) {
    auto bytes = crypto::random_bytes(n);
    if (!bytes) return fail("system RNG");
    return crypto::base64url_encode(*bytes);
}

std::string pkce_challenge(std::string_view verifier) { return crypto::base64url_encode(crypto::sha256(verifier)); }

Result<PkceSet> generate_pkce() {
    PkceSet p;
    auto verifier = random_base64url(32);
    if (!verifier) return fail(std::move(verifier).error());
    p.verifier = std::move(*verifier);
    p.challenge = pkce_challenge(p.verifier);
    auto state = random_base64url(16);
    if (!state) return fail(std::move(state).error());
    p.state = std::move(*state);
    return p;
}

std::string percent_encode_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading the bytes as unsigned keeps c >> 4 within 0 to 15; where char is signed, a byte of
    // 0x80 or more would be negative and index outside hex. The two UTF-8 bytes C3 A9 of "é"
    // become "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Returns a view into the caller's text, so that text must outlive it; an issuer of slashes alone
// comes back empty.
std::string_view trim_issuer(std::string_view issuer) {
    while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
    return issuer;
}

std::string authorization_url(std::string_view issuer, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state,
                              const std::optional<std::string>& login_hint) {
    std::string out(trim_issuer(issuer));
    out += "/protocol/openid-connect/auth?response_type=code&client_id=";
    out += percent_encode_component(client_id);
    out += "&redirect_uri=";
    out += percent_encode_component(redirect_uri);
    out += "&scope=";
    out += percent_encode_component("openid email offline_access");
    out += "&code_challenge=";
    out += percent_encode_component(challenge);
    out += "&code_challenge_method=S256&state=";
    out += percent_encode_component(state);
    if (login_hint) {
        const std::string_view hint = hosts::trim_white_space(*login_hint);
        if (!hint.empty()) {
            out += "&login_hint=";
            out += percent_encode_component(hint);
        }
    }
    return out;
}

}  // namespace halvrin::mail
