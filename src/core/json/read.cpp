/*
 * Turns the value at a Cursor into a string, bool, bounded integer, enum index or buffered tree.
 * The typed readers peek first, because take_scalar() is only valid once a scalar kind has been
 * named, and they pass a failed peek on unchanged. A kind that does not fit goes to unexpected()
 * for its wording. Errors leave here without a position.
 */
#include "core/json/read.hpp"

#include <limits>

namespace halvrin::json {

// Expects the kind that peek() just returned. A container is named by its kind alone and is left
// unread, while a scalar is consumed so that describe() can word its value.
std::string unexpected(Cursor& c, Kind kind, std::string_view expected) {
    if (kind == Kind::array) return invalid_type("sequence", expected);
    if (kind == Kind::object) return invalid_type("map", expected);
    return invalid_type(describe(c.take_scalar()), expected);
}

Result<std::string> read_string(Cursor& c) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Kind::string) return fail(unexpected(c, *k, kExpectString));
    return std::move(c.take_scalar().string);
}

Result<bool> read_bool(Cursor& c) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Kind::boolean) return fail(unexpected(c, *k, kExpectBool));
    return c.take_scalar().boolean;
}

// A number of the wrong size or sign class is an invalid value, and any other kind is an invalid
// type. Reading 70000 with max 65535 peeks as uint, fails the comparison and is reported as an
// invalid value, expected u16.
Result<std::uint64_t> read_unsigned(Cursor& c, std::uint64_t max, std::string_view expected) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == Kind::uint) {
        Value v = c.take_scalar();
        if (v.uint > max) return fail(invalid_value(describe(v), expected));
        return v.uint;
    }
    if (*k == Kind::sint) return fail(invalid_value(describe(c.take_scalar()), expected));
    return fail(unexpected(c, *k, expected));
}

Result<std::uint16_t> read_u16(Cursor& c) {
    auto v = read_unsigned(c, std::numeric_limits<std::uint16_t>::max(), kExpectU16);
    if (!v) return fail(std::move(v).error());
    // The cast loses nothing, since read_unsigned() has already refused anything above the 16-bit
    // maximum.
    return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> read_u32(Cursor& c) {
    auto v = read_unsigned(c, std::numeric_limits<std::uint32_t>::max(), kExpectU32);
    if (!v) return fail(std::move(v).error());
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> read_u64(Cursor& c) {
    return read_unsigned(c, std::numeric_limits<std::uint64_t>::max(), kExpectU64);
}

Result<std::optional<std::string>> read_optional_string(Cursor& c) { return read_optional(c, read_string); }
Result<std::optional<bool>> read_optional_bool(Cursor& c) { return read_optional(c, read_bool); }
Result<std::optional<std::uint32_t>> read_optional_u32(Cursor& c) { return read_optional(c, read_u32); }
Result<std::vector<std::string>> read_string_list(Cursor& c) { return read_list(c, read_string); }

// Returns the position in names, accepting either a plain string or an object with one null
// member: with names x and y, both "y" and {"y": null} give 1.
Result<std::size_t> read_enum(Cursor& c, std::span<const std::string_view> names) {
    auto lookup = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return fail(unknown_variant(name, std::vector<std::string_view>(names.begin(), names.end())));
    };
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == Kind::string) return lookup(c.take_scalar().string);
    if (*k != Kind::object) return fail(unexpected(c, *k, kExpectEnum));
    // The whole object is buffered before its name is looked at, so an error inside it is reported
    // ahead of an unknown variant.
    auto object = c.take_content();
    if (!object) return fail(std::move(object).error());
    // An empty object is refused here too, which makes members[0] valid below.
    if (object->members.size() != 1) return fail(invalid_value("map", "map with a single key"));
    // The name is matched before the value is read.
    auto index = lookup(object->members[0].key);
    if (!index) return fail(std::move(index).error());
    const Value& unit = object->members[0].value;
    if (unit.kind != Kind::null) return fail(invalid_type(describe(unit), kExpectUnit));
    return *index;
}

// Returns keys.size() when nothing matches, so compare the result with the size before indexing.
// The first of several equal keys wins.
std::size_t key_index(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return keys.size();
}

Result<Value> parse_content(std::string_view text) {
    return read_whole_text(text, [](Cursor& c) { return c.take_content(); });
}

}  // namespace halvrin::json
