// The relay through which the pages reach the account's DAV server
// (calendars, address books) and its directory endpoint with the account's
// bearer token. The page names method, path, header fields and body; the core
// chooses host, scheme, credentials and framing. Every HTTP status is an
// answer; redirects are returned, never followed.
#pragma once

#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::mail {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The argument `req` of dav_request: an object by key (other keys ignored) or
// an array of 2 to 4 elements in field order.
struct DavRequest {
    std::string method;               // trimmed, any letter case
    std::string path;                 // beginning with "/"
    HeaderPairs headers;              // each pair an array of exactly two strings
    std::optional<std::string> body;  // absent or null: no body

    bool operator==(const DavRequest&) const = default;
};

// The reader's texts are those of the record rules ("missing field `path`",
// "invalid type: null, expected a sequence", ...).
Result<DavRequest> read_dav_request(json::Cursor& c);
Result<DavRequest> deserialize_dav_request(const nlohmann::json& j);

// The answer of both relays.
struct DavResponse {
    std::uint16_t status = 0;
    HeaderPairs headers;  // names in lower case, one pair per value; a value that is not visible ASCII and tabs is ""
    std::string body;     // the whole body as UTF-8, malformed sequences as U+FFFD

    bool operator==(const DavResponse&) const = default;
};

// Compact JSON: {"status":…,"headers":[[name,value],…],"body":…}.
std::string write_dav_response(const DavResponse& r);

// The account's access token (none for client-certificate accounts), or the
// getter's error text; the mail commands' account_access_token.
using AccountTokenSource =
    std::function<rt::Task<Result<std::optional<std::string>>>(const AccountConfig&, const std::optional<MailSecrets>&)>;

struct RelaySettings {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::size_t max_body_bytes = 64 * 1024 * 1024;
};

struct RelayDeps {
    AccountTokenSource access_token;
    RelaySettings settings;
};

inline constexpr std::string_view kRelayUserAgent = "Halvrin.Dorv/" HALVRIN_VERSION;

// One of GET, PUT, HEAD, POST, MOVE, MKCOL, DELETE, REPORT, OPTIONS,
// PROPFIND, PROPPATCH, MKCALENDAR after trimming Unicode white space and
// upper-casing ASCII letters.
bool is_allowed_dav_method(std::string_view method);

// The request URL: scheme, host, port unless the default, then the path
// joined to the base path ("/remote.php/dav" when the base has none).
// Errors: "dav_base_url ungueltig: {}", "dav_base_url muss http(s) sein",
// "DAV-Pfad muss mit '/' beginnen", "absolute URLs sind nicht erlaubt",
// "Pfad-Traversal ('..') ist nicht erlaubt", "DAV-Pfad enthaelt ungueltige
// Zeichen", "dav_base_url ohne Host", and "dav_base_url muss https sein" for
// plain http to any host but the local machine.
Result<std::string> resolve_dav_url(std::string_view base, std::string_view path);

// The relays' HTTP client: the settings' time-out and body bound, redirects
// not followed, User-Agent "Halvrin.Dorv/1.6.15", the account's server CA
// trusted beside the system's roots, no client certificate. Errors:
// "server_ca_pem ungueltig: {}", or the client's own construction text.
Result<http::Client> build_relay_client(const std::optional<std::string>& server_ca_pem, const RelaySettings& settings);

// Whether a page's header field is forwarded: never Host, Cookie,
// Authorization, Content-Length, nor the framing and hop-by-hop fields
// (Transfer-Encoding, Connection, TE, Trailer, Upgrade, Expect, Keep-Alive,
// Proxy-*). Names compared after ASCII lower-casing, untrimmed.
bool is_forwarded_header(std::string_view name);

// dav_request (account, secrets, req). Errors, in order: "Konto hat keine
// dav_base_url", "DAV-Methode {} nicht erlaubt", resolve_dav_url's texts, the
// token source's text, build_relay_client's texts, "DAV-Request
// fehlgeschlagen: {}" (also for a header name that is no HTTP token or a
// value with a control character other than tab), "DAV-Antwort lesen: {}"
// (also for a body beyond the bound).
rt::Task<Result<DavResponse>> dav_request(AccountConfig account, std::optional<MailSecrets> secrets, DavRequest req,
                                          RelayDeps deps);

// The answer fields as the relays give them: names as the client lists them,
// values outside visible ASCII and tab as "".
HeaderPairs relay_answer_headers(const http::HeaderList& headers);

}  // namespace halvrin::mail
