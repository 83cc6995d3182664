/*
 * Relays one DAV request to the account's server: a JSON record is read into a DavRequest,
 * dav_request checks and sends it, and the answer is written back as JSON. dav_request tests the
 * method first, then builds the URL, and only then asks for a token and a client, so a refused
 * method or path stops before either. The page's headers are filtered and checked before sending,
 * and the answer's header values are limited to visible ASCII. The data at file level are constant
 * tables; nothing is kept between calls.
 */
#include "mail/dav/relay.hpp"

#include "core/hosts/hosts.hpp"
#include "core/text/text.hpp"
#include "core/url/url.hpp"
#include "mail/oauth/web.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace halvrin::mail {
namespace {

using json::Cursor;
using json::Presence;
using json::read_into;

constexpr std::string_view kPairText = "a tuple of size 2";

// A header pair: an array of exactly two strings.
Result<std::pair<std::string, std::string>> read_header_pair(Cursor& c) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != json::Kind::array) return fail(json::unexpected(c, *k, kPairText));
    if (auto st = c.enter_array(); !st) return fail(std::move(st).error());
    std::pair<std::string, std::string> out;
    std::string* slots[] = {&out.first, &out.second};
    for (std::size_t i = 0; i < 2; ++i) {
        auto more = c.next_element();
        if (!more) return fail(std::move(more).error());
        if (!*more) {
            (void)c.leave_array();
            return fail(json::invalid_length(i, kPairText));
        }
        auto s = json::read_string(c);
        if (!s) return fail(std::move(s).error());
        *slots[i] = std::move(*s);
    }
    if (auto st = c.leave_array(); !st) return fail(std::move(st).error());
    return out;
}

Result<HeaderPairs> read_header_pairs(Cursor& c) { return json::read_list(c, read_header_pair); }

// Same order as the rows of kDavRequestSpec, since dav_request_field_index gives a position in
// this list; a new field goes to the same place in both, and the 4 in the spec grows with it.
constexpr std::string_view kDavRequestKeys[] = {"method", "path", "headers", "body"};
std::size_t dav_request_field_index(std::string_view key) { return json::key_index(kDavRequestKeys, key); }

using DR = DavRequest;
const json::RecordSpec<DR, 4> kDavRequestSpec{
    "DavRequest",
    dav_request_field_index,
    {{
        {"method", Presence::required, read_into<&DR::method, json::read_string>},
        {"path", Presence::required, read_into<&DR::path, json::read_string>},
        {"headers", Presence::defaulted, read_into<&DR::headers, read_header_pairs>},
        {"body", Presence::defaulted, read_into<&DR::body, json::read_optional_string>},
    }}};

constexpr std::array<std::string_view, 12> kMethods = {"GET",    "PUT",    "HEAD",    "POST",     "MOVE",      "MKCOL",
                                                        "DELETE", "REPORT", "OPTIONS", "PROPFIND", "PROPPATCH", "MKCALENDAR"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// "..", with either dot possibly written as %2e (any case).
bool is_double_dot(std::string_view piece) {
    const auto dot_at = [&](std::size_t& i) {
        if (i < piece.size() && piece[i] == '.') {
            ++i;
            return true;
        }
        if (i + 3 <= piece.size() && iequals(piece.substr(i, 3), "%2e")) {
            i += 3;
            return true;
        }
        return false;
    };
    std::size_t i = 0;
    // The whole piece has to be used up: ".%2E" moves i from 0 to 1 to 4 and matches, while "..."
    // stops at 2 of 3 and counts as an ordinary name.
    return dot_at(i) && dot_at(i) && i == piece.size();
}

// Two tests: an encoded pair of dots is refused anywhere, even inside a name such as "a%2e%2eb",
// and then each piece between separators is compared with "..". So "/a/../b" is refused and
// "/a..b" passes. The backslash counts as a separator because URL parsers read it as a slash in
// http addresses.
bool has_traversal(std::string_view path) {
    if (lower(path).find("%2e%2e") != std::string::npos) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = path.find_first_of("/\\?#", start);
        if (is_double_dot(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start)))
            return true;
        if (cut == std::string_view::npos) return false;
        start = cut + 1;
    }
}

// Controls, white space and text that is not UTF-8 have no place in a path
// that goes into a request line.
bool has_invalid_path_char(std::string_view path) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
    const auto n = static_cast<std::int32_t>(path.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves i past a whole character, so the loop has no step of its own. Bytes that
        // are not UTF-8 give a negative c, which the test below 0x21 catches together with the
        // controls and the blank.
        U8_NEXT(p, i, n, c);
        if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return true;
    }
    return false;
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

}  // namespace

Result<DavRequest> read_dav_request(Cursor& c) { return json::read_record(c, kDavRequestSpec); }
Result<DavRequest> deserialize_dav_request(const nlohmann::json& j) { return json::read_ipc(j, read_dav_request); }

// Headers are written as an array of pairs, not an object, so that repeated names such as
// Set-Cookie survive in their order.
std::string write_dav_response(const DavResponse& r) {
    std::string out;
    json::ObjectWriter o(out);
    o.open().field("status", r.status);
    std::string& h = o.key("headers");
    h.push_back('[');
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
        if (i != 0) h.push_back(',');
        h.push_back('[');
        json::write_string(h, r.headers[i].first);
        h.push_back(',');
        json::write_string(h, r.headers[i].second);
        h.push_back(']');
    }
    h.push_back(']');
    o.field("body", r.body).close();
    return out;
}

// Works on a trimmed, upper-case copy, so " propfind " passes; dav_request has to treat the method
// the same way before sending it.
bool is_allowed_dav_method(std::string_view method) {
    const std::string_view trimmed = hosts::trim_white_space(method);
    if (trimmed.empty()) return false;
    std::string upper(trimmed);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::find(kMethods.begin(), kMethods.end(), upper) != kMethods.end();
}

Result<std::string> resolve_dav_url(std::string_view base, std::string_view path) {
    std::string_view b = hosts::trim_white_space(base);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    auto parsed = url::Url::parse(b);
    if (!parsed) return fail("dav_base_url ungueltig: " + parsed.error());
    if (parsed->scheme() != "https" && parsed->scheme() != "http") return fail("dav_base_url muss http(s) sein");

    const std::string_view p = hosts::trim_white_space(path);
    if (p.empty() || p.front() != '/') return fail("DAV-Pfad muss mit '/' beginnen");
    // A leading "//" names another host in URL syntax, so it is refused although it begins with a
    // slash.
    if ((p.size() > 1 && p.starts_with("//")) || p.find("://") != std::string_view::npos)
        return fail("absolute URLs sind nicht erlaubt");
    if (has_traversal(p)) return fail("Pfad-Traversal ('..') ist nicht erlaubt");
    if (has_invalid_path_char(p)) return fail("DAV-Pfad enthaelt ungueltige Zeichen");

    std::string_view base_path = parsed->path();
    while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
    if (base_path.empty()) base_path = "/remote.php/dav";
    std::string request_path;
    // The base path counts as present only when a slash or the end of the path follows it: for
    // "/dav", the path "/davx" is still prefixed and becomes "/dav/davx". A path under
    // "/remote.php/dav/" is kept whatever the base path is.
    if (p == base_path || (p.starts_with(base_path) && p.substr(base_path.size()).starts_with("/")) ||
        (p.size() >= 16 && p.starts_with("/remote.php/dav/"))) {
        request_path = std::string(p);
    } else {
        request_path = std::string(base_path) + std::string(p);
    }

    const auto host = parsed->host_str();
    if (!host || host->empty()) return fail("dav_base_url ohne Host");
    // http got through the scheme test above; from here on it remains only for the hosts
    // is_secure_web_url allows.
    if (!is_secure_web_url(*parsed)) return fail("dav_base_url muss https sein");
    std::string out = parsed->scheme() + "://" + std::string(*host);
    if (parsed->port()) out += ":" + std::to_string(*parsed->port());
    return out + request_path;
}

Result<http::Client> build_relay_client(const std::optional<std::string>& server_ca_pem, const RelaySettings& settings) {
    http::ClientOptions o;
    o.timeout = settings.timeout;
    o.max_body_bytes = settings.max_body_bytes;
    // A redirect comes back to the caller as an answer; the bearer token is not carried on to the
    // address it names.
    o.follow_redirects = false;
    o.user_agent = std::string(kRelayUserAgent);
    o.extra_ca_pem = server_ca_pem.value_or("");
    auto client = http::Client::create(std::move(o));
    if (!client) {
        if (client.error().kind == http::ErrorKind::invalid_ca) return fail("server_ca_pem ungueltig: " + client.error().text);
        return fail(client.error().text);
    }
    return std::move(*client);
}

// Among the dropped names are those that the relay or its HTTP client settles itself, such as
// Authorization, Host and Content-Length, and those that concern a single connection. The test
// ignores case, and every name starting with "proxy-" goes too.
bool is_forwarded_header(std::string_view name) {
    static constexpr std::string_view kDropped[] = {"host",       "cookie",  "authorization", "content-length",
                                                    "transfer-encoding", "connection", "te", "trailer",
                                                    "upgrade",    "expect",  "keep-alive"};
    const std::string n = lower(name);
    if (n.starts_with("proxy-")) return false;
    return std::find(std::begin(kDropped), std::end(kDropped), n) == std::end(kDropped);
}

// A value with any other byte becomes empty, but its name stays, so the list keeps its length and
// order.
HeaderPairs relay_answer_headers(const http::HeaderList& headers) {
    HeaderPairs out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) out.emplace_back(name, visible_ascii(value) ? value : std::string());
    return out;
}

rt::Task<Result<DavResponse>> dav_request(AccountConfig account, std::optional<MailSecrets> secrets, DavRequest req,
                                          RelayDeps deps) {
    if (!account.dav_base_url || hosts::trim_white_space(*account.dav_base_url).empty())
        co_return fail("Konto hat keine dav_base_url");
    if (!is_allowed_dav_method(req.method)) co_return fail(fmt::format("DAV-Methode {} nicht erlaubt", req.method));
    auto url = resolve_dav_url(*account.dav_base_url, req.path);
    if (!url) co_return fail(std::move(url).error());
    std::string method(hosts::trim_white_space(req.method));
    for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

    std::optional<std::string> token;
    if (deps.access_token) {
        auto got = co_await deps.access_token(account, secrets);
        if (!got) co_return fail(std::move(got).error());
        token = std::move(*got);
    }
    auto client = build_relay_client(account.server_ca_pem, deps.settings);
    if (!client) co_return fail(std::move(client).error());

    http::Request request;
    request.method = std::move(method);
    request.url = std::move(*url);
    // A token is optional here: without one the request goes out with no Authorization header,
    // since the page's own is dropped below.
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    for (auto& [name, value] : req.headers) {
        // The filter runs before the validity checks, so a dropped header cannot fail the request,
        // whatever its value.
        if (!is_forwarded_header(name)) continue;
        // Checked here as well as in the client: nothing the page names may
        // add a line to the request.
        if (!http::valid_header_name(name)) co_return fail("DAV-Request fehlgeschlagen: builder error: invalid HTTP header name");
        if (!http::valid_header_value(value))
            co_return fail("DAV-Request fehlgeschlagen: builder error: invalid HTTP header value");
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    request.body = std::move(req.body);

    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return fail("DAV-Request fehlgeschlagen: " + answer.error().text);
    if (answer->body_error) co_return fail("DAV-Antwort lesen: " + answer->body_error->text);
    DavResponse out;
    // Any status counts as an answer, 404 as much as 207; once the request is sent, only transport
    // and body errors fail.
    out.status = static_cast<std::uint16_t>(answer->status);
    out.headers = relay_answer_headers(answer->headers);
    out.body = text::make_valid_utf8(answer->body);
    co_return out;
}

}  // namespace halvrin::mail
