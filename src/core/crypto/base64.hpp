// Base64 (RFC 4648): the standard alphabet with "=" padding and the URL-safe
// alphabet without padding. Decoding is strict: no white space, canonical
// padding, and the unused low bits of the last symbol must be zero.
//
// Decoding errors are one of these texts (byte values in decimal, offsets
// counted from 0 in the input):
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace halvrin::crypto {

// Standard alphabet ("+", "/"), padded with "=".
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Standard alphabet; padding is required and must be canonical.
Result<std::string> base64_decode(std::string_view text);
// URL-safe alphabet; any "=" is an error.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace halvrin::crypto
