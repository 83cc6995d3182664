// The exact error texts of record reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::json {

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected `a` or `b`" (one of ... for three or more)
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names);
// "unknown field `{key}`, expected `a` or `b`" (one of ... for three or more;
// "there are no fields" for a record without any)
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
// "{n} elements in sequence" ("1 element in sequence")
std::string elements_in_sequence(std::size_t n);
// "struct {name}" and "struct {name} with {n} elements"
std::string struct_text(std::string_view name);
std::string struct_length_text(std::string_view name, std::size_t fields);

// Expected-kind texts of the value types.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectEnum = "string or map";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kFewerElements = "fewer elements in array";

}  // namespace halvrin::json
