/*
 * Builds the wording of read failures by pasting the caller's fragments into fixed sentences with
 * fmt. Fragments go in verbatim, with no escaping or quoting beyond the backticks around names, so
 * the caller supplies text that already fits, such as the result of describe(). The functions keep
 * no state and know no position; for the text form TextCursor::locate() adds that afterwards.
 */
#include "core/json/errors.hpp"

#include <fmt/format.h>

namespace halvrin::json {

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    // An empty list would also reach this point and yield a bare "one of ", so both callers answer
    // that case before calling.
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
    if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
    if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, expected_names(keys));
}

std::string elements_in_sequence(std::size_t n) {
    // Only 1 takes the singular; zero gives "0 elements in sequence".
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length_text(std::string_view name, std::size_t fields) {
    // Unlike elements_in_sequence(), the plural stays for a single field: "struct P with 1
    // elements".
    return fmt::format("struct {} with {} elements", name, fields);
}

}  // namespace halvrin::json
