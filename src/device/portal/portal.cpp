/*
 * Checks portal addresses, sets up the HTTP client for portal requests and converts between the
 * portal's JSON and the records of the device flows. An address from outside passes through
 * check_service_url, whose result is the base that request paths are appended to. An answer's body
 * runs through read_answer into a parser, and the parser is driven by a constant table that ties
 * each JSON key to a struct member. The writers and to_json go the other way and produce the
 * pending request and the page's answers. The functions share nothing but constants, so they can
 * be called in any order.
 */
#include "device/portal/portal.hpp"

#include "core/json/json.hpp"
#include "core/url/url.hpp"

#include <fmt/format.h>

namespace halvrin::device::portal {

using json::Presence;
using json::read_into;
using json::RecordSpec;

namespace {

// Independent of the locale, unlike std::tolower; a byte outside A-Z, such as part of a UTF-8
// sequence, passes unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because the subtraction would otherwise wrap around and substr would
// throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr auto R = Presence::required;
constexpr auto O = Presence::defaulted;  // optional members may be absent or null

// Same order as the entries of kStartSpec: start_index looks a key up here, while its reader
// stands in that table, so the two lists must be changed together.
constexpr std::string_view kStartKeys[] = {"device_code", "portal_url", "expires_in", "pkce_verifier"};
constexpr std::string_view kStatusKeys[] = {"status",       "username",   "tier",
                                            "certificate_pem", "ca_chain_pem", "headscale_preauth_key",
                                            "headscale_server_url", "error"};

std::size_t start_index(std::string_view key) { return json::key_index(kStartKeys, key); }
std::size_t status_index(std::string_view key) { return json::key_index(kStatusKeys, key); }

using PSR = PortalStartResponse;
// A new member of the answer needs a struct field, a key in the list above, an entry at the same
// place here and a higher count in the RecordSpec type.
const RecordSpec<PSR, 4> kStartSpec{
    "PortalStartResponse",
    start_index,
    {{
        {"device_code", R, read_into<&PSR::device_code, json::read_string>},
        {"portal_url", R, read_into<&PSR::portal_url, json::read_string>},
        {"expires_in", R, read_into<&PSR::expires_in, json::read_u64>},
        {"pkce_verifier", R, read_into<&PSR::pkce_verifier, json::read_string>},
    }}};

using PST = PortalStatusResponse;
// "status" is the one required member: {"status":"x"} is a complete answer and leaves the other
// seven empty.
const RecordSpec<PST, 8> kStatusSpec{
    "PortalStatusResponse",
    status_index,
    {{
        {"status", R, read_into<&PST::status, json::read_string>},
        {"username", O, read_into<&PST::username, json::read_optional_string>},
        {"tier", O, read_into<&PST::tier, json::read_optional_string>},
        {"certificate_pem", O, read_into<&PST::certificate_pem, json::read_optional_string>},
        {"ca_chain_pem", O, read_into<&PST::ca_chain_pem, json::read_optional_string>},
        {"headscale_preauth_key", O, read_into<&PST::headscale_preauth_key, json::read_optional_string>},
        {"headscale_server_url", O, read_into<&PST::headscale_server_url, json::read_optional_string>},
        {"error", O, read_into<&PST::error, json::read_optional_string>},
    }}};

}  // namespace

bool host_in_service_domains(std::string_view host) {
    for (std::string_view domain : kServiceDomains) {
        // The suffix includes the dot, so "portal.halvrin.example" matches while
        // "myhalvrin.example" does not; substr(1) drops the dot to accept the bare
        // "halvrin.example".
        if (ends_with(host, domain) || host == domain.substr(1)) return true;
    }
    return false;
}

// Gives [".halvrin.example", ".halvrin-id.example"] for the present list. The entries are not
// escaped, so a domain added to the list must hold no quote or backslash.
std::string service_domains_text() {
    std::string out = "[";
    for (std::size_t i = 0; i < kServiceDomains.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += kServiceDomains[i];
        out += '"';
    }
    out += ']';
    return out;
}

Result<std::string> check_service_url(std::string_view url, std::string_view field) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return fail(fmt::format("invalid {}: {}", field, parsed.error()));
    if (parsed->scheme() != "https") return fail(fmt::format("{} must use https", field));
    auto host_text = parsed->host_str();
    if (!host_text) return fail(fmt::format("{} has no host", field));
    std::string host(*host_text);
    // The domains are compared byte by byte in lower case, so the host must be lowered before the
    // check; the refusal text then shows this form too.
    for (char& c : host) c = ascii_lower(c);
    if (!host_in_service_domains(host)) {
        return fail(fmt::format("{} host {} not in allowlist (must end with one of {})", field, host,
                                service_domains_text()));
    }
    // Searches the text as given, because the parsed form no longer tells a backslash from a
    // slash. It runs after the host check, so a foreign host is named first.
    if (url.find('\\') != std::string_view::npos) return fail(fmt::format("invalid {}: {}", field, kBackslashError));
    std::string_view base = url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

Result<std::string> validate_portal_url(std::string_view portal_url) {
    return check_service_url(portal_url, "portal_url");
}

http::ClientOptions portal_client_options() {
    http::ClientOptions o;
    o.timeout = kPortalTimeout;
    o.user_agent.clear();
    o.extra_ca_pem.clear();
    o.follow_redirects = false;
    o.max_body_bytes = kMaxPortalBody;
    return o;
}

// Takes the options by value, so the caller's copy stays as it was. The time-out and the extra
// certificates pass through, while the fields set here override the caller's.
Result<http::Client, http::Error> enrollment_http_client(http::ClientOptions options) {
    options.follow_redirects = false;
    options.user_agent.clear();
    // Zero is replaced like a value that is too large: 4096 stays 4096, while 0 and 2 MiB both
    // become 1 MiB.
    if (options.max_body_bytes == 0 || options.max_body_bytes > kMaxPortalBody) options.max_body_bytes = kMaxPortalBody;
    return http::Client::create(std::move(options));
}

std::string portal_status_error(std::string_view what, int status) {
    return fmt::format("{}: HTTP {}", what, http::status_text(status));
}

Result<PortalStartResponse> parse_portal_start_response(std::string_view body) {
    return json::read_whole_text(body, [](json::Cursor& c) { return json::read_record(c, kStartSpec); });
}

Result<PortalStatusResponse> parse_portal_status_response(std::string_view body) {
    return json::read_whole_text(body, [](json::Cursor& c) { return json::read_record(c, kStatusSpec); });
}

// Picks the read_answer overload that ignores the status, so the caller tests it first: a 500 with
// an HTML body would come out here as a decoding error.
Result<PortalStartResponse> read_portal_start_response(const http::Response& response) {
    return read_answer(response, parse_portal_start_response);
}

Result<PortalStatusResponse> read_portal_status_response(const http::Response& response) {
    return read_answer(response, parse_portal_status_response);
}

// The fields are written in call order. The keys end up in byte order because "device_name" and
// "email" both sort between "csr_pem" and "key_pem"; another name_key must do so too.
std::string write_pending_request(const std::string& csr_pem, std::string_view name_key, const std::string& name,
                                  const std::string& key_pem, const std::string& pkce_verifier) {
    std::string out;
    json::ObjectWriter(out)
        .open()
        .field("csr_pem", csr_pem)
        .field(name_key, name)
        .field("key_pem", key_pem)
        .field("pkce_verifier", pkce_verifier)
        .close();
    return out;
}

// The request is looked up first, so a record that lacks both parts reports "no pending csr". The
// record's "key_pem" is not copied out.
Result<PendingSubmission> read_pending_submission(const nlohmann::json& pending) {
    auto csr = json::string_member(pending, "csr_pem");
    if (!csr) return fail("no pending csr");
    auto verifier = json::string_member(pending, "pkce_verifier");
    if (!verifier) return fail("no pending pkce_verifier");
    return PendingSubmission{std::move(*csr), std::move(*verifier)};
}

std::string write_device_flow_start(const DeviceFlowStart& r) {
    std::string out;
    json::ObjectWriter(out)
        .open()
        .field("device_code", r.device_code)
        .field("portal_url", r.portal_url)
        .field("expires_in", r.expires_in)
        .close();
    return out;
}

std::string write_enroll_poll_result(const EnrollPollResult& r) {
    std::string out;
    json::ObjectWriter(out)
        .open()
        .field("status", r.status)
        .field("username", r.username)
        .field("tier", r.tier)
        .field("headscale_server_url", r.headscale_server_url)
        .field("error", r.error)
        .close();
    return out;
}

namespace {
// Both branches name the JSON type so that they agree; an absent value becomes null and its key
// stays in the object.
nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const DeviceFlowStart& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["device_code"] = r.device_code;
    j["portal_url"] = r.portal_url;
    j["expires_in"] = r.expires_in;
    return j;
}

// ordered_json keeps the order of insertion, so these assignments must follow the field order of
// write_enroll_poll_result.
nlohmann::ordered_json to_json(const EnrollPollResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = r.status;
    j["username"] = optional_json(r.username);
    j["tier"] = optional_json(r.tier);
    j["headscale_server_url"] = optional_json(r.headscale_server_url);
    j["error"] = optional_json(r.error);
    return j;
}

}  // namespace halvrin::device::portal
