/*
 * Reduces a token endpoint's JSON answer to a TokenSet and builds the forms that are posted to it.
 * token_request has the address built and vetted first, then sends, then checks status, body and
 * JSON in that order before it uses any field. The JSON is read through a record table. The claim
 * readers share jwt_payload and claim and answer none for whatever they can't read, so an odd
 * token costs the email or the aliases but does not fail the request.
 */
#include "mail/oauth/token_request.hpp"

#include "core/crypto/base64.hpp"
#include "core/hosts/hosts.hpp"
#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "core/url/percent.hpp"
#include "core/url/url.hpp"
#include "mail/oauth/pkce.hpp"
#include "mail/oauth/web.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace halvrin::mail {
namespace {

using json::Cursor;
using json::Presence;
using json::read_into;

// The position matters: key_index yields a key's place in this list, and kResponseSpec lists its
// fields in the same order. A new key goes to the same place in both, and the 4 in the spec's type
// grows with it.
constexpr std::string_view kResponseKeys[] = {"access_token", "refresh_token", "expires_in", "id_token"};
std::size_t response_field_index(std::string_view key) { return json::key_index(kResponseKeys, key); }

// Binds read_u64 into a plain function of the cursor, the shape read_into takes as its template
// argument.
Result<std::optional<std::uint64_t>> read_optional_u64(Cursor& c) { return json::read_optional(c, json::read_u64); }

using TR = TokenResponse;
const json::RecordSpec<TR, 4> kResponseSpec{
    "TokenResponse",
    response_field_index,
    {{
        {"access_token", Presence::required, read_into<&TR::access_token, json::read_string>},
        {"refresh_token", Presence::optional, read_into<&TR::refresh_token, json::read_optional_string>},
        {"expires_in", Presence::optional, read_into<&TR::expires_in, read_optional_u64>},
        {"id_token", Presence::optional, read_into<&TR::id_token, json::read_optional_string>},
    }}};

Result<TokenResponse> read_response(Cursor& c) { return json::read_record(c, kResponseSpec); }

// The JSON value a JWT carries as its payload (the piece after the first "."),
// or none when there is no payload, it is not strict unpadded Base64url, or
// not JSON.
std::optional<nlohmann::json> jwt_payload(std::string_view token) {
    // For "h.p.s" the first cut leaves "p.s" and the second "p". With a single dot the second find
    // gives npos, and substr then keeps the whole rest.
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    auto bytes = crypto::base64url_decode(payload);
    if (!bytes) return std::nullopt;
    auto value = json::parse_bounded(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The result points into `payload`, so the caller must keep that optional alive while it reads the
// claim; both readers below hold it in a local. JSON that is no object, such as an array, is
// turned away before the lookup.
const nlohmann::json* claim(const std::optional<nlohmann::json>& payload, const char* name) {
    if (!payload || !payload->is_object()) return nullptr;
    auto it = payload->find(name);
    return it == payload->end() ? nullptr : &*it;
}

bool has_white_space(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves i past one code point itself, hence the loop header without a step.
        // Ill-formed bytes give a negative c and count as no white space.
        U8_NEXT(p, i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

}  // namespace

TokenForm authorization_code_form(std::string code, std::string redirect_uri, std::string client_id,
                                  std::string code_verifier) {
    // No client secret is part of the form: under PKCE the verifier proves that the code is
    // redeemed by the party that asked for it.
    return {{"grant_type", "authorization_code"},
            {"code", std::move(code)},
            {"redirect_uri", std::move(redirect_uri)},
            {"client_id", std::move(client_id)},
            {"code_verifier", std::move(code_verifier)}};
}

TokenForm refresh_token_form(std::string refresh_token, std::string client_id) {
    return {{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}, {"client_id", std::move(client_id)}};
}

Result<TokenResponse> read_token_response(std::string_view body) { return json::read_whole_text(body, read_response); }

Result<std::string> token_endpoint_url(std::string_view issuer) {
    const std::string address = fmt::format("{}/protocol/openid-connect/token", trim_issuer(issuer));
    // The parse is only a check. What is returned is the formatted text, not the parser's
    // serialisation.
    auto parsed = url::Url::parse(address);
    if (!parsed) return fail(fmt::format("token request: issuer is no valid URL: {}", parsed.error()));
    if (!is_secure_web_url(*parsed)) return fail(std::string("token request: issuer must use https"));
    return address;
}

std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds) {
    // Compares against the room left above `now`, since the sum itself would wrap around. With now
    // 5 below the maximum, 10 seconds exceed the room of 5 and give the maximum, while 5 seconds
    // still fit.
    return seconds > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                       : now + seconds;
}

std::uint64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

rt::Task<Result<TokenSet>> token_request(std::string issuer, std::string client_id, TokenForm form,
                                         TokenEndpointSettings settings) {
    // Vetted before a client exists, so no code or refresh token leaves for an address that
    // is_secure_web_url refuses.
    auto endpoint = token_endpoint_url(issuer);
    if (!endpoint) co_return fail(std::move(endpoint).error());

    http::ClientOptions options;
    options.timeout = settings.timeout;
    options.follow_redirects = false;  // a code or refresh token is never posted on to another address
    options.max_body_bytes = settings.max_body_bytes;
    options.extra_ca_pem = settings.extra_ca_pem;
    auto client = http::Client::create(std::move(options));
    if (!client) co_return fail("token request: " + client.error().text);

    auto answer = co_await client->send(http::Request::form("POST", *endpoint, form));
    if (!answer) co_return fail("token request: " + answer.error().text);
    // The status is judged before body_error, so a refusal is reported by its status even when its
    // body broke off; the body part of the text is then empty.
    if (!http::is_success(answer->status)) {
        // The provider's error object (such as "invalid_grant") stays visible.
        const std::string body = answer->body_error ? std::string() : url::utf8_lossy(answer->body);
        co_return fail(fmt::format("token endpoint HTTP {}: {}", http::status_text(answer->status), body));
    }
    if (answer->body_error) co_return fail(answer->body_error->text);
    auto response = read_token_response(answer->body);
    // The reader's own reason is dropped here in favour of the one fixed text.
    if (!response) co_return fail(std::string(http::kDecodeBodyError));

    // The clock is read after the answer has arrived, so the lifetime counts from receipt: at 1000
    // an answer without expires_in expires at 1300.
    const std::uint64_t now = settings.now ? settings.now() : unix_now();
    TokenSet set;
    set.access_token = std::move(response->access_token);
    set.refresh_token = std::move(response->refresh_token);
    set.expires_at = saturating_add(now, response->expires_in.value_or(300));
    std::optional<std::string> email;
    std::optional<std::vector<std::string>> aliases;
    if (response->id_token) {
        email = jwt_email_claim(*response->id_token);
        aliases = jwt_mail_aliases(*response->id_token);
    }
    // The two claims fall back separately: an ID token with an email but no aliases still has the
    // aliases looked up here. The token is read from `set` because its string was moved out of
    // `response` above.
    if (!email) email = jwt_email_claim(set.access_token);
    // Only none falls back. An ID token whose alias list is present but ends up empty has
    // answered, and the access token is not asked.
    if (!aliases) aliases = jwt_mail_aliases(set.access_token);
    set.email = std::move(email);
    set.aliases = aliases ? std::move(*aliases) : std::vector<std::string>{};
    set.issuer = std::string(trim_issuer(issuer));
    set.client_id = std::move(client_id);
    co_return set;
}

std::optional<std::string> jwt_email_claim(std::string_view token) {
    const auto payload = jwt_payload(token);
    const nlohmann::json* email = claim(payload, "email");
    // A claim of another type counts as missing, so a numeric email in the ID token makes
    // token_request try the access token.
    if (email == nullptr || !email->is_string()) return std::nullopt;
    return email->get<std::string>();
}

std::optional<std::vector<std::string>> jwt_mail_aliases(std::string_view token) {
    const auto payload = jwt_payload(token);
    const nlohmann::json* value = claim(payload, "mail_aliases");
    if (value == nullptr) return std::nullopt;
    std::vector<std::string> candidates;
    if (value->is_string()) {
        const std::string& s = value->get_ref<const std::string&>();
        std::size_t start = 0;
        // Runs once more than there are commas: "a@x,,B@x" gives "a@x", "" and "B@x". Empty pieces
        // need no care here, as they fail the "@" test below.
        for (;;) {
            const std::size_t comma = s.find(',', start);
            candidates.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (value->is_array()) {
        for (const auto& e : *value)
            if (e.is_string()) candidates.push_back(e.get<std::string>());
    } else {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        // Normalised before the tests, so that " A@x " and "a@x" are recognised as repeats. White
        // space found after the trim lies inside the alias.
        std::string alias = text::lower_case(hosts::trim_white_space(c));
        if (alias.find('@') == std::string::npos || alias.find_first_of("<>") != std::string::npos ||
            has_white_space(alias))
            continue;
        if (std::find(out.begin(), out.end(), alias) != out.end()) continue;
        out.push_back(std::move(alias));
    }
    return out;
}

}  // namespace halvrin::mail
