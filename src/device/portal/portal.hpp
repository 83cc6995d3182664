// The organisation's portal as the device flows see it (device enrollment and
// mail-certificate provisioning): the check that turns a page's portal
// address into the base URL every request path is appended to, the HTTP
// client those requests use, the portal's answers and the records returned
// to the page.
//
//   auto base = portal::validate_portal_url(args.portal_url);      // "https://portal.halvrin.example"
//   if (!base) co_return fail(base.error());
//   auto client = portal::enrollment_http_client();
//   http::Request request;
//   request.method = "POST";
//   request.url = *base + "/api/enroll/start";
//   auto r = co_await client->send(std::move(request));
//   if (!r) co_return fail("enroll start: " + r.error().text);
//   auto start = portal::read_answer("enroll start", *r, portal::parse_portal_start_response);
//   if (!start) co_return fail(start.error());                    // "enroll start: HTTP 500 ...", ...
#pragma once

#include "core/http/client.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::device::portal {

// ------------------------------------------------------------ the allow-list

// The maker's service domains, each with its leading dot, in the order they
// are tried and named. The portal and the mesh coordination server must lie
// on one of them or below it. Fixed: not configurable.
inline constexpr std::array<std::string_view, 2> kServiceDomains = {".halvrin.example", ".halvrin-id.example"};

// True when the host (already lower case) is one of the domains or lies
// below one of them: it ends with an entry, leading dot included, or equals
// an entry without its dot.
bool host_in_service_domains(std::string_view host);

// The list as the refusal texts show it: ["a", "b"].
std::string service_domains_text();

// The check shared by every address the program takes from outside and then
// talks to on the maker's services. `field` names the address in the error
// texts ("portal_url", "headscale_server_url"):
//   "invalid {field}: {}"   not an absolute URL (the URL parser's text), or a
//                           backslash in it (see below)
//   "{field} must use https"
//   "{field} has no host"
//   "{field} host {} not in allowlist (must end with one of {})"
//                           the lower-cased host and service_domains_text()
// On success: the text as given, minus every "/" at its end. Port, user
// information, path, query and fragment are kept as they are; the parser's
// normalised form is not used, so the caller sends what the page wrote.
//
// A backslash is refused: the URL parser reads it as "/" while the transfer
// library reads it as part of the user information, so
// "https://portal.halvrin.example\@elsewhere.org" would pass the host check
// and then connect to elsewhere.org.
Result<std::string> check_service_url(std::string_view url, std::string_view field);

// The portal base URL of a page's `portalUrl`: check_service_url with the
// field name "portal_url". Pure; no I/O.
Result<std::string> validate_portal_url(std::string_view portal_url);

// The refusal text for a backslash ("invalid {field}: " precedes it).
inline constexpr std::string_view kBackslashError = "backslash in URL";

// ------------------------------------------------------------ the HTTP client

// Each portal request has this long from sending until the whole answer has
// arrived.
inline constexpr std::chrono::milliseconds kPortalTimeout = std::chrono::seconds(15);
// A portal answer is a small JSON record; more than this is not read.
inline constexpr std::size_t kMaxPortalBody = 1024 * 1024;

// The settings of the portal's client: the 15-second time-out, no user
// agent, no trusted certificate beyond the system's. Tests start from these
// to trust their own CA or shorten the time-out.
http::ClientOptions portal_client_options();

// A new client for one portal request (no connection is shared between
// requests). Whatever `options` say, the client follows no redirect (the
// portal's answer is taken as it is, a redirect being an answer outside
// 200-299), sends no user agent and reads at most kMaxPortalBody bytes.
Result<http::Client, http::Error> enrollment_http_client(http::ClientOptions options = portal_client_options());

// "{what}: HTTP {status text}", e.g. "enroll start: HTTP 500 Internal Server Error".
std::string portal_status_error(std::string_view what, int status);

// ------------------------------------------------------------ portal answers

// The portal's answer to a start request (enrollment or mail certificate).
struct PortalStartResponse {
    std::string device_code;
    std::string portal_url;     // the page where the user signs in
    std::uint64_t expires_in = 0;
    std::string pkce_verifier;  // handed back with the certificate request; never to the page

    bool operator==(const PortalStartResponse&) const = default;
};

// The portal's answer to a status query.
struct PortalStatusResponse {
    std::string status;
    std::optional<std::string> username;
    std::optional<std::string> tier;
    std::optional<std::string> certificate_pem;
    std::optional<std::string> ca_chain_pem;
    std::optional<std::string> headscale_preauth_key;  // a secret: never to the page, never logged
    std::optional<std::string> headscale_server_url;
    std::optional<std::string> error;

    bool operator==(const PortalStatusResponse&) const = default;
};

// Readers of the JSON text of an answer's body: keys matched exactly,
// unknown keys ignored, a missing required member, a repeated member, a
// member of the wrong type (null included for the required ones) or text
// after the value fail. The error is the JSON reader's text, with position.
Result<PortalStartResponse> parse_portal_start_response(std::string_view body);
Result<PortalStatusResponse> parse_portal_status_response(std::string_view body);

// The record `parse` reads from a complete answer whose status was checked:
// a body that did not arrive whole gives the client's text for it, a body
// that is not the record gives "error decoding response body".
template <class T>
Result<T> read_answer(const http::Response& response, Result<T> (*parse)(std::string_view body)) {
    if (response.body_error) return fail(response.body_error->text);
    auto r = parse(response.body);
    if (!r) return fail(std::string(http::kDecodeBodyError));
    return std::move(*r);
}

// The same for the answer to the request `what` names, status unchecked:
// an answer outside 200-299 gives portal_status_error(what, status) first.
template <class T>
Result<T> read_answer(std::string_view what, const http::Response& response,
                      Result<T> (*parse)(std::string_view body)) {
    if (!http::is_success(response.status)) return fail(portal_status_error(what, response.status));
    return read_answer(response, parse);
}

Result<PortalStartResponse> read_portal_start_response(const http::Response& response);
Result<PortalStatusResponse> read_portal_status_response(const http::Response& response);

// ------------------------------------------------------------ the pending request

// What a start parks in the credential store until the portal asks for the
// certificate request: compact JSON with the keys in byte order, "csr_pem",
// the requested name under `name_key` ("device_name", "email"), "key_pem",
// "pkce_verifier".
std::string write_pending_request(const std::string& csr_pem, std::string_view name_key, const std::string& name,
                                  const std::string& key_pem, const std::string& pkce_verifier);

// The parts of a pending record that go to the portal with the request:
// "no pending csr" or "no pending pkce_verifier" when one is not a string.
struct PendingSubmission {
    std::string csr_pem;
    std::string pkce_verifier;  // a secret
};
Result<PendingSubmission> read_pending_submission(const nlohmann::json& pending);

// ------------------------------------------------------------ page records

// The answer of the two start commands (device enrollment, mail certificate).
// The verifier of the start answer is not part of it.
struct DeviceFlowStart {
    std::string device_code;
    std::string portal_url;
    std::uint64_t expires_in = 0;

    static DeviceFlowStart from(const PortalStartResponse& r) { return {r.device_code, r.portal_url, r.expires_in}; }
    bool operator==(const DeviceFlowStart&) const = default;
};

// The answer of an enrollment poll. The certificate, its chain and the mesh
// pre-authorisation key never go to the page.
struct EnrollPollResult {
    std::string status;
    std::optional<std::string> username;
    std::optional<std::string> tier;
    std::optional<std::string> headscale_server_url;
    std::optional<std::string> error;

    static EnrollPollResult from(const PortalStatusResponse& r) {
        return {r.status, r.username, r.tier, r.headscale_server_url, r.error};
    }
    bool operator==(const EnrollPollResult&) const = default;
};

// Compact JSON with every member in declaration order, absent ones as null.
std::string write_device_flow_start(const DeviceFlowStart& r);
std::string write_enroll_poll_result(const EnrollPollResult& r);
// The same as JSON values for the IPC layer (member order kept).
nlohmann::ordered_json to_json(const DeviceFlowStart& r);
nlohmann::ordered_json to_json(const EnrollPollResult& r);

}  // namespace halvrin::device::portal
