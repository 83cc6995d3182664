// What enrollment and the mesh VPN share: the credential-store service
// "halvrin-dorv-device" with its two entries, the device certificate record
// that links them, and the reading of JSON text that comes from outside
// (the credential store, the logon service, a child process).
#pragma once

#include "core/json/nesting.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::device {

// The enrollment waiting for its certificate: request, key, name, verifier.
inline constexpr std::string_view kPendingCsrEntry = "pending-csr";
// The issued certificate with its key and the mesh VPN's settings.
inline constexpr std::string_view kDeviceCertEntry = "device-cert";

// The secret store's load and store for the service "halvrin-dorv-device";
// a failure (a missing entry included) is the store's error text.
Result<std::string> device_keyring_get(std::string_view entry);
Status device_keyring_set(std::string_view entry, std::string_view value);

// The record "device-cert". Stored as compact JSON with its keys in byte
// order; absent values as null.
struct DeviceCertRecord {
    std::optional<std::string> ca_chain_pem;
    std::optional<std::string> certificate_pem;
    std::optional<std::string> headscale_preauth_key;  // a secret
    std::optional<std::string> headscale_server_url;
    std::string private_key_pem;                        // a secret

    bool operator==(const DeviceCertRecord&) const = default;
};
std::string write_device_cert_record(const DeviceCertRecord& r);

// The member `key` of a JSON object if it is a string; none for anything else.
using json::string_member;

// One JSON value of text from outside, read by the strict reader (nesting
// bounded, UTF-8 checked). Error: the reader's text with the position; it
// never quotes the text, which may hold a key. A repeated key keeps its
// place with the last value.
Result<nlohmann::json> parse_json_text(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_text(std::string_view text);

}  // namespace halvrin::device
