// Hosts of URLs: domains, IPv4 and IPv6 addresses, opaque and empty hosts,
// parsed and written the way the WHATWG URL Standard does.
#pragma once

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvrin::url {

enum class HostKind {
    domain,  // ASCII, lower case; international names in their "xn--" form
    ipv4,
    ipv6,
    opaque,  // the host of a URL with a non-special scheme, kept as written
    empty,   // "file:///x", "scheme:///x"
};

struct Host {
    HostKind kind = HostKind::empty;
    // The serialised host: the domain or opaque text, dotted-decimal IPv4, the
    // compressed IPv6 form in square brackets, or "" for the empty host.
    std::string text;
    std::uint32_t ipv4 = 0;               // kind ipv4 only
    std::array<std::uint16_t, 8> ipv6{};  // kind ipv6 only

    bool is_ip() const noexcept { return kind == HostKind::ipv4 || kind == HostKind::ipv6; }
    bool operator==(const Host&) const = default;
};

// The parser's error texts.
namespace error {
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_character = "invalid domain character";
inline constexpr std::string_view invalid_host_character = "invalid host character";
inline constexpr std::string_view invalid_idna = "invalid international domain name";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view relative_with_opaque_base = "relative URL against a base with an opaque path";
}  // namespace error

// The host parser. `special` is true for the hosts of special schemes (http,
// https, ws, wss, ftp, file): those are percent-decoded, mapped to ASCII by
// IDNA and checked, and may be IPv4 addresses. Other schemes get an opaque
// host. A "[...]" input is an IPv6 address for both. The input must not be
// empty for a special scheme.
Result<Host> parse_host(std::string_view input, bool special);

// UTS #46 ToASCII as the URL Standard's "domain to ASCII" runs it (not strict:
// no hyphen or DNS length rules, non-transitional, bidi and joiner checks),
// then the forbidden domain code point check. Input is UTF-8.
Result<std::string> domain_to_ascii(std::string_view domain);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hex, the first longest run of two or more zero pieces as "::",
// without brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace halvrin::url
