/*
 * Answers the authorization and token endpoints of an OpenID Connect sign-in, through handlers the
 * constructor registers on the HttpsServer. The authorization handler stores a code with the
 * redirect_uri and PKCE challenge it came with; the token handler looks that code up, checks the
 * request against it and lets grant() start the reply. Codes, issued tokens and one counter are
 * shared under mu_, because handlers run on the server's thread while a test reads the records.
 * The free functions supply the form, base64url and JWT encoding used on the way.
 */
#include "identity_provider.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>

namespace halvrin::test {
namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Iterating as unsigned char keeps std::isalnum defined for bytes above 127 and c >> 4 within 0 to
// 15. "/" (0x2F) becomes "%2F".
std::string query_encode(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

HttpReply refuse(std::string_view why) {
    return HttpReply::json(400, "{\"error\":\"invalid_grant\",\"error_description\":" + json_string(why) + "}");
}

}  // namespace

// A "%" without two hex digits after it is copied as it stands, so "%4" at the end stays "%4".
// "%2F" gives 2 * 16 + 15 = 47, which is "/".
std::string fixture_percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plus_as_space) {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string fixture_base64url(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL,
    // which is the extra 1. A 32-byte digest needs 4 * 11 + 1 = 45; n is then 44, and dropping one
    // "=" leaves 43 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string fixture_s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return fixture_base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string fixture_jwt(std::string_view payload_json) {
    // The final dot ends the signing input; the signature part after it is empty, as "alg":"none"
    // requires.
    return fixture_base64url(R"({"alg":"none"})") + "." + fixture_base64url(payload_json) + ".";
}

// Empty pieces are skipped, a name without "=" gets an empty value, and the last of several equal
// names wins: "a=1&&b&a=2" gives a = "2" and b = "". Splitting comes before decoding, so an
// encoded "&" or "=" stays inside its value.
std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t amp = body.find('&', start);
        std::string_view piece = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            out[fixture_percent_decode(piece.substr(0, eq), true)] =
                eq == std::string_view::npos ? std::string() : fixture_percent_decode(piece.substr(eq + 1), true);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

IdentityProvider::IdentityProvider(Dovecot* dovecot, std::string email, HttpsServer::Options options)
    : server(options), dovecot_(dovecot), email_(std::move(email)) {
    // Registered in the body, once all members are built, because the handlers use mu_ and the
    // maps. They capture this, so the object must stay at its address.
    server.on("GET", auth_path(), [this](const HttpRequest& r) { return authorize(r); });
    server.on("POST", token_path(), [this](const HttpRequest& r) { return token(r); });
}

HttpReply IdentityProvider::authorize(const HttpRequest& r) {
    auto params = parse_form(r.query);
    std::lock_guard lock(mu_);
    // Recorded before the checks, so refused requests show up in authorizations() too. The copy is
    // taken before the lookups below, which add empty entries to params for missing names.
    authorizations_.push_back(params);
    if (params["response_type"] != "code" || params["code_challenge_method"] != "S256" ||
        params["client_id"] != client_id)
        return HttpReply::text(400, "bad authorization request");
    const std::string code = "code-" + std::to_string(++counter_);
    codes_[code] = Code{params["client_id"], params["redirect_uri"], params["code_challenge"], false};
    return HttpReply::redirect(302, params["redirect_uri"] + "?code=" + query_encode(code) +
                                        "&state=" + query_encode(params["state"]));
}

// Builds the token reply but leaves its JSON object open, so that token() can append a refresh
// token before the closing brace. The caller must hold mu_, since the counter and access_tokens_
// change here.
HttpReply IdentityProvider::grant(const std::string& email) {
    // mu_ held.
    std::string access = dovecot_ ? dovecot_->add_token(email) : "access-" + std::to_string(++counter_);
    access_tokens_.push_back(access);
    std::string aliases = "[";
    // The local string hides the member, hence this->aliases. It starts as "[", so a size above 1
    // means an alias is already in it and a comma is due.
    for (const auto& a : this->aliases) aliases += (aliases.size() > 1 ? "," : "") + json_string(a);
    aliases += "]";
    const std::string id_token = fixture_jwt("{\"email\":" + json_string(email) + ",\"mail_aliases\":" + aliases + "}");
    std::string body = "{\"access_token\":" + json_string(access) + ",\"token_type\":\"Bearer\",\"expires_in\":" +
                       std::to_string(expires_in) + ",\"id_token\":" + json_string(id_token);
    return HttpReply::json(200, body);  // the object is closed by the caller
}

// Checks the request for its grant type, then issues tokens. A missing field reads as an empty
// string and fails the comparisons like a wrong one. Without a Dovecot, the first sign-in yields
// "code-1", "access-2" and "refresh-3", as all three draw on the same counter.
HttpReply IdentityProvider::token(const HttpRequest& r) {
    auto form = parse_form(r.body);
    std::lock_guard lock(mu_);
    if (form["client_id"] != client_id) return refuse("client_id");
    bool new_refresh = true;
    if (form["grant_type"] == "authorization_code") {
        auto it = codes_.find(form["code"]);
        if (it == codes_.end() || it->second.used) return refuse("code");
        // Marked before the remaining checks, so a wrong redirect_uri or verifier also spends the
        // code and a second try with it is refused.
        it->second.used = true;
        if (form["redirect_uri"] != it->second.redirect_uri) return refuse("redirect_uri");
        if (fixture_s256(form["code_verifier"]) != it->second.challenge) return refuse("code_verifier");
    } else if (form["grant_type"] == "refresh_token") {
        auto it = refresh_valid_.find(form["refresh_token"]);
        if (it == refresh_valid_.end() || !it->second) return refuse("refresh_token");
        // When renewals give no refresh token, the presented one stays valid and the reply omits
        // the field, so the client has to keep using the old one.
        new_refresh = renewal_gives_refresh_token;
        // Rotation: a refresh token that is replaced is used up.
        if (new_refresh) it->second = false;
    } else {
        return HttpReply::json(400, R"({"error":"unsupported_grant_type"})");
    }
    HttpReply reply = grant(email_);
    if (new_refresh) {
        const std::string refresh = "refresh-" + std::to_string(++counter_);
        refresh_tokens_.push_back(refresh);
        refresh_valid_[refresh] = true;
        reply.body += ",\"refresh_token\":" + json_string(refresh);
    }
    reply.body += "}";
    // Only handed over here: the server does the waiting after this handler has returned and
    // released mu_, so the records stay readable meanwhile.
    reply.delay = token_delay;
    return reply;
}

std::vector<std::map<std::string, std::string>> IdentityProvider::authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
}

std::vector<std::string> IdentityProvider::access_tokens() const {
    std::lock_guard lock(mu_);
    return access_tokens_;
}

std::vector<std::string> IdentityProvider::refresh_tokens() const {
    std::lock_guard lock(mu_);
    return refresh_tokens_;
}

// Counts from the server's own record rather than from the issued tokens, so refused requests are
// included and mu_ isn't needed.
std::size_t IdentityProvider::token_requests(const std::string& grant_type) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        if (r.path == token_path() && parse_form(r.body)["grant_type"] == grant_type) ++n;
    return n;
}

}  // namespace halvrin::test
