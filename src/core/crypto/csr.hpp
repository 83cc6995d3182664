// A new ECDSA P-256 key with a PKCS #10 certificate signing request signed
// by it, both as PEM text with 64-character Base64 lines and CR LF line ends.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvrin::crypto {

struct SubjectAltName {
    enum class Kind { dns, ip, email };
    Kind kind;
    std::string value;  // DNS name, address text ("192.0.2.1", "::1"), or e-mail address
};

// An IP address name when the text reads as an IPv4 or IPv6 address,
// otherwise a DNS name.
SubjectAltName dns_or_ip_alt_name(std::string_view text);

struct KeyAndCsr {
    std::string csr_pem;  // "CERTIFICATE REQUEST"
    std::string key_pem;  // unencrypted PKCS #8 "PRIVATE KEY": a secret, never log it
};

// The request's subject is the single common name `common_name` (UTF8String,
// any length, the empty text included); its only attribute is an extension
// request with one subjectAltName extension holding `alt_names` in order.
// No other extension is requested; the signature is ECDSA with SHA-256.
//
// Errors, the placeholder holding the cause:
//   "keygen: {}"   the key pair cannot be made
//   "params: {}"   an alternative name cannot be encoded (DNS and e-mail
//                  names must be ASCII, an IP name must be an address)
//   "csr: {}"      the request cannot be built or signed
//   "csr pem: {}"  the request or the key cannot be written as PEM
Result<KeyAndCsr> generate_p256_csr(std::string_view common_name, const std::vector<SubjectAltName>& alt_names);

}  // namespace halvrin::crypto
