// Invitations to enroll the device with the organisation's EDR sensor: the
// record a page sends, the invitation link "halvrin-edr://enroll?…" that a
// page passes on, and the checks every invitation passes. Pure functions:
// no state, no log, no file or network.
#pragma once

#include "core/json/json.hpp"
#include "core/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::edr {

// The organisation's service domains, under which its device-management and
// EDR servers lie; the first one is named in the address messages.
inline constexpr std::array<std::string_view, 3> kMakerDomains = {"halvrin.example", "halvrin-id.example",
                                                                 "halvrin-mdm.example"};

inline constexpr std::string_view kLinkPrefix = "halvrin-edr://enroll?";

inline constexpr std::string_view kNotAnInvitation = "kein Halvrin-EDR-Einladungscode";
inline constexpr std::string_view kBadEncoding = "Einladungscode falsch kodiert";
inline constexpr std::string_view kBadToken = "Einladungscode ungueltig";
inline constexpr std::string_view kBadDeviceName = "Geraetename ungueltig";
// "MDM-Adresse muss https://*.{first maker domain} sein", and the same for EDR.
std::string mdm_address_message();
std::string edr_address_message();

// One invitation. JSON keys: mdmUrl, edrUrl, token (required strings),
// deviceName (string, null or absent).
struct EnrollRequest {
    std::string mdm_url;
    std::string edr_url;
    std::string token;  // as sent; the check trims a copy
    std::optional<std::string> device_name;

    bool operator==(const EnrollRequest&) const = default;
};

// Reads the record from an object (unknown keys ignored; "missing field
// `mdmUrl`" and so on for the first missing one) or from an array of three
// or four values in field order.
Result<EnrollRequest> read_enroll_request(json::Cursor& c);

// The first failing check's message, in this order: the MDM address, the
// EDR address, the token (16 to 512 bytes once white space is trimmed from
// its ends, none inside), the device name (at most 128 characters, no
// control character).
Status validate_enroll_request(const EnrollRequest& request);

// Parses an invitation link into a record and checks it. The query is split
// at "&" before its values are decoded ("+" a space, "%XX" a byte, the
// result UTF-8), the last of a repeated key counts, unknown keys are
// ignored (but must decode).
Result<EnrollRequest> parse_enroll_link(std::string_view link);

// An address that begins with "https://", carries no user information and
// whose host (port dropped) ends with a dot and one of the maker domains.
bool is_maker_https_url(std::string_view address);

// U+0000 to U+001F or U+007F to U+009F in the text.
bool contains_control_char(std::string_view text);

}  // namespace halvrin::edr
