/*
 * Turns single JSON values into C++ values and words the refusals. Each reader checks the JSON
 * type before it extracts anything, so a mismatch comes back as a failed Result instead of an
 * exception from the JSON library. A reader's message knows neither key nor command; bind_args in
 * the header adds both through invalid_args_text.
 */
#include "framework/ipc/binding.hpp"

#include <fmt/format.h>

#include <limits>

namespace halvrin::fw::ipc {

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

// Takes the key before the command, unlike its two neighbours, and swapped arguments would still
// compile. Key "path", command "open" and a null value give: invalid args `path` for command
// `open`: expected a string, found null.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                       key);
}

namespace {

// What was found instead, without the content of strings (they may be secrets).
std::string found(const nlohmann::json& v) {
    // Booleans and numbers are shown with their value; strings, lists and objects are named by
    // type alone, so nothing nested in them leaks into the message either.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating-point number `{}`", v.get<double>());
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "a list";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::binary: return "bytes";
        case nlohmann::json::value_t::discarded: break;
    }
    return "an unreadable value";
}

template <class T>
Result<T> read_unsigned(const nlohmann::json& v, std::string_view what) {
    // Has to be tested first, because is_number_integer is also true for unsigned numbers. For
    // u32, 4294967295 passes and 4294967296 is out of range; a float such as 1.0 reaches the last
    // line and is refused as the wrong type.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return fail(fmt::format("{} out of range: {}", what, n));
    }
    if (v.is_number_integer()) {
        // Values built in code (not parsed) keep non-negative numbers signed.
        auto n = v.get<std::int64_t>();
        // The sign is checked before the cast: -1 cast to 64 unsigned bits would be the largest
        // u64 and pass as one.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return fail(fmt::format("{} out of range: {}", what, n));
    }
    return fail(expected_text(what, v));
}

}  // namespace

std::string expected_text(std::string_view what, const nlohmann::json& v) {
    return fmt::format("expected {}, found {}", what, found(v));
}

Result<std::string> Reader<std::string>::read(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(expected_text("a string", v));
}

Result<bool> Reader<bool>::read(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(expected_text("a boolean", v));
}

Result<std::uint32_t> Reader<std::uint32_t>::read(const nlohmann::json& v) {
    return read_unsigned<std::uint32_t>(v, "u32");
}

Result<std::uint64_t> Reader<std::uint64_t>::read(const nlohmann::json& v) {
    return read_unsigned<std::uint64_t>(v, "u64");
}

Result<std::int64_t> Reader<std::int64_t>::read(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Parsed non-negative numbers arrive unsigned, so the upper limit is checked here:
        // 9223372036854775807 passes, one more is refused.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return fail(fmt::format("i64 out of range: {}", n));
    }
    return fail(expected_text("i64", v));
}

Result<std::vector<std::uint32_t>> Reader<std::vector<std::uint32_t>>::read(const nlohmann::json& v) {
    if (!v.is_array()) return fail(expected_text("a list of u32", v));
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto r = read_unsigned<std::uint32_t>(v[i], "u32");
        // The first bad element refuses the whole list, counted from 0: [1, "x"] gives "element 1:
        // expected u32, found a string". An empty list is valid and gives an empty vector.
        if (!r) return fail(fmt::format("element {}: {}", i, r.error()));
        out.push_back(*r);
    }
    return out;
}

Result<std::vector<std::string>> Reader<std::vector<std::string>>::read(const nlohmann::json& v) {
    if (!v.is_array()) return fail(expected_text("a list of strings", v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A null element is refused like any other non-string; it is neither skipped nor read as
        // an empty string.
        if (!v[i].is_string()) return fail(fmt::format("element {}: {}", i, expected_text("a string", v[i])));
        out.push_back(v[i].get<std::string>());
    }
    return out;
}

}  // namespace halvrin::fw::ipc
