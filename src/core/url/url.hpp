// URLs as the WHATWG URL Standard parses and writes them.
//
//   auto url = halvrin::url::Url::parse("HTTPS://Dorv.Example.ORG:443/a/../b?q=1#top");
//   url->href()        "https://dorv.example.org/b?q=1#top"
//   url->host_str()    "dorv.example.org"
//   url->port()        nullopt (the scheme's default port is dropped)
//   url->origin().serialize()  "https://dorv.example.org"
//
// Special schemes (http, https, ws, wss, ftp, file) get hierarchical paths,
// backslashes read as slashes, IDNA and IPv4 hosts and default ports; any other
// scheme ("halvrindorv", "mailto", the app's own schemes) keeps an opaque host
// as written, or an opaque path when no "//" or "/" follows the colon.
//
// Failures are the texts in halvrin::url::error (host.hpp).
#pragma once

#include "core/result.hpp"
#include "core/url/host.hpp"
#include "core/url/percent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::url {

// Special schemes and their default ports ("file" has none).
bool is_special_scheme(std::string_view scheme) noexcept;
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// The origin of a URL: a (scheme, host, port) tuple for http, https, ws, wss,
// ftp (and blob URLs of those), an opaque origin for everything else.
class Origin {
public:
    static Origin opaque() { return Origin(); }
    static Origin tuple(std::string scheme, Host host, std::optional<std::uint16_t> port);

    bool is_opaque() const noexcept { return opaque_; }
    const std::string& scheme() const noexcept { return scheme_; }
    const Host& host() const noexcept { return host_; }
    // Absent when it is the scheme's default port.
    std::optional<std::uint16_t> port() const noexcept { return port_; }

    // The ASCII serialisation: "https://host" with ":port" when the port is
    // not the default one; "null" for an opaque origin.
    std::string serialize() const;

private:
    Origin() = default;
    bool opaque_ = true;
    std::string scheme_;
    Host host_;
    std::optional<std::uint16_t> port_;
};

// Same origin: equal tuples. An opaque origin is unique, so it is never the
// same origin as another value.
bool same_origin(const Origin& a, const Origin& b) noexcept;

class Url {
public:
    // Parses an absolute URL, or a relative one against base.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    static Result<Url> parse(std::string_view input, const Url& base) { return parse(input, &base); }
    // Parses input against this URL as the base.
    Result<Url> join(std::string_view input) const { return parse(input, this); }

    // The serialised URL.
    const std::string& href() const noexcept { return href_; }
    // The serialised URL without "#" and the fragment.
    std::string_view href_without_fragment() const noexcept;

    // Lower case, without the ":".
    const std::string& scheme() const noexcept { return scheme_; }
    bool is_special() const noexcept { return is_special_scheme(scheme_); }

    // Percent-encoded as they appear in href; empty when absent.
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }
    bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }

    // No host at all ("mailto:x", "scheme:/x") is nullopt; "file:///x" has the
    // empty host.
    const std::optional<Host>& host() const noexcept { return host_; }
    // The serialised host (IPv6 in brackets), or nullopt without a host.
    std::optional<std::string_view> host_str() const noexcept;

    // Absent when not given or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // The port, or the scheme's default port when there is one.
    std::optional<std::uint16_t> port_or_default() const noexcept;

    // A path that is one opaque string ("mailto:a@b", "halvrindorv:x")
    // rather than a list of segments.
    bool has_opaque_path() const noexcept { return opaque_path_; }
    // The serialised path: "/" and each segment, or the opaque path.
    const std::string& path() const noexcept { return path_; }
    // The segments, percent-encoded as in href; empty for an opaque path.
    const std::vector<std::string>& path_segments() const noexcept { return segments_; }

    // Without "?" / "#"; nullopt when absent, "" when present but empty.
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    // The query read as application/x-www-form-urlencoded (empty without one).
    QueryPairs query_pairs() const;

    Origin origin() const;

    bool operator==(const Url& other) const noexcept { return href_ == other.href_; }

private:
    friend class Parser;
    Url() = default;
    void serialize();

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string path_;                   // serialised
    std::vector<std::string> segments_;  // unless opaque_path_
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace halvrin::url
