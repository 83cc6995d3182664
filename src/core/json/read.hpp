// Value readers and the record reader shared by every record: one set of
// rules for the IPC value form, the JSON text form and buffered content.
#pragma once

#include "core/json/cursor.hpp"
#include "core/json/errors.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::json {

// The error for the value at the cursor when it is not of the kind expected:
// "invalid type: {wording}, expected {expected}". Takes a scalar; leaves a
// container where it stands.
std::string unexpected(Cursor& c, Kind kind, std::string_view expected);

// Scalars. Each fails with "invalid type: ..., expected {text}" for a value of
// another kind, and integers out of range with "invalid value: ...".
Result<std::string> read_string(Cursor& c);
Result<bool> read_bool(Cursor& c);
Result<std::uint64_t> read_unsigned(Cursor& c, std::uint64_t max, std::string_view expected);
Result<std::uint16_t> read_u16(Cursor& c);
Result<std::uint32_t> read_u32(Cursor& c);
Result<std::uint64_t> read_u64(Cursor& c);

// Null gives none; any other value is read with `read`.
template <class F>
auto read_optional(Cursor& c, F&& read) -> Result<std::optional<typename decltype(read(c))::value_type>> {
    using T = typename decltype(read(c))::value_type;
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == Kind::null) {
        (void)c.take_scalar();
        return std::optional<T>{};
    }
    auto v = read(c);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
}

// A JSON array, each element read with `read`; the first failing element
// fails the list. Anything else: "invalid type: ..., expected a sequence".
template <class F>
auto read_list(Cursor& c, F&& read) -> Result<std::vector<typename decltype(read(c))::value_type>> {
    using T = typename decltype(read(c))::value_type;
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Kind::array) return fail(unexpected(c, *k, kExpectSequence));
    if (auto st = c.enter_array(); !st) return fail(std::move(st).error());
    std::vector<T> out;
    for (;;) {
        auto more = c.next_element();
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        auto v = read(c);
        if (!v) return fail(std::move(v).error());
        out.push_back(std::move(*v));
    }
    if (auto st = c.leave_array(); !st) return fail(std::move(st).error());
    return out;
}

Result<std::optional<std::string>> read_optional_string(Cursor& c);
Result<std::optional<bool>> read_optional_bool(Cursor& c);
Result<std::optional<std::uint32_t>> read_optional_u32(Cursor& c);
Result<std::vector<std::string>> read_string_list(Cursor& c);

// An enum: a string naming the variant, or an object with exactly one member
// whose key names the variant and whose value is null. Gives the index of
// the name in `names`.
Result<std::size_t> read_enum(Cursor& c, std::span<const std::string_view> names);

// ---------------------------------------------------------------- records

enum class Presence : std::uint8_t {
    required,   // object: "missing field"; array: element must be there
    optional,   // object: none when absent; array: element must be there (null allowed)
    defaulted,  // absent key or missing trailing element: the member's initial value
};

template <class R>
struct Field {
    std::string_view key;
    Presence presence;
    Status (*read)(Cursor&, R&);
};

// A record: its name and its fields in declaration order. The type text is
// "struct {name}" and the array-length text "struct {name} with {N}
// elements"; a variant of a tagged enum passes its name as, for example,
// "variant OutboxOp::Flags" to get "struct variant OutboxOp::Flags". `index` maps a key to its field number, or to the field
// count for a key the record does not know.
template <class R, std::size_t N>
struct RecordSpec {
    std::string_view name;
    std::size_t (*index)(std::string_view key);
    std::array<Field<R>, N> fields;
};

// The field number of `key` among `keys` (byte-for-byte), else keys.size().
std::size_t key_index(std::span<const std::string_view> keys, std::string_view key);

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
    using record = C;
    using type = T;
};

// A field reader that stores what `Reader` gives into member `Member`.
template <auto Member, auto Reader>
Status read_into(Cursor& c, typename member_of<decltype(Member)>::record& r) {
    auto v = Reader(c);
    if (!v) return fail(std::move(v).error());
    r.*Member = std::move(*v);
    return {};
}

// What a record reader does with a key the record does not have: skip it (the
// general rule) or refuse it ("unknown field `{}`, expected ...").
enum class UnknownKeys : std::uint8_t { skip, deny };

// Reads a record from an object (members in the cursor's order; unknown keys
// skipped or refused as `unknown` says; a repeated key fails; after the last member the absent fields in
// declaration order: required fails, others keep their initial value) or an
// array (element i is field i; a missing trailing element that is not
// defaulted fails with its position and "struct {name} with {N} elements";
// surplus elements fail as the form says). Any other value fails with
// "invalid type: ..., expected struct {name}".
template <class R, std::size_t N>
Result<R> read_record(Cursor& c, const RecordSpec<R, N>& spec, UnknownKeys unknown = UnknownKeys::skip) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    R r{};
    if (*k == Kind::object) {
        if (auto st = c.enter_object(); !st) return fail(std::move(st).error());
        std::array<bool, N> seen{};
        std::string key;
        for (;;) {
            auto more = c.next_key(key);
            if (!more) return fail(std::move(more).error());
            if (!*more) break;
            const std::size_t i = spec.index(key);
            if (i >= N) {
                if (unknown == UnknownKeys::deny) {
                    std::vector<std::string_view> keys;
                    for (const auto& f : spec.fields) keys.push_back(f.key);
                    return fail(unknown_field(key, keys));
                }
                if (auto st = c.skip(); !st) return fail(std::move(st).error());
                continue;
            }
            if (seen[i]) return fail(duplicate_field(spec.fields[i].key));
            seen[i] = true;
            if (auto st = spec.fields[i].read(c, r); !st) return fail(std::move(st).error());
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && spec.fields[i].presence == Presence::required) {
                return fail(missing_field(spec.fields[i].key));
            }
        }
        return r;
    }
    if (*k == Kind::array) {
        if (auto st = c.enter_array(); !st) return fail(std::move(st).error());
        std::size_t i = 0;
        for (; i < N; ++i) {
            auto more = c.next_element();
            if (!more) return fail(std::move(more).error());
            if (!*more) break;
            if (auto st = spec.fields[i].read(c, r); !st) return fail(std::move(st).error());
        }
        const auto left = c.leave_array();
        for (std::size_t j = i; j < N; ++j) {
            if (spec.fields[j].presence != Presence::defaulted) {
                return fail(invalid_length(j, struct_length_text(spec.name, N)));
            }
        }
        if (!left) return fail(left.error());
        return r;
    }
    return fail(unexpected(c, *k, struct_text(spec.name)));
}

// ---------------------------------------------------------------- entry points

// Reads with `read` from the text reader and adds the position to an error.
template <class F>
auto read_text(TextCursor& c, F&& read) -> decltype(read(c)) {
    auto v = read(c);
    if (!v) return fail(c.locate(std::move(v).error()));
    return v;
}

// Reads a whole stored text holding exactly one value: only whitespace may
// follow it ("trailing characters" with its position otherwise).
template <class F>
auto read_whole_text(std::string_view text, F&& read) -> decltype(read(std::declval<Cursor&>())) {
    TextCursor c(text);
    auto v = read(c);
    if (!v) return fail(c.locate(std::move(v).error()));
    if (auto st = c.finish(); !st) return fail(c.locate(std::move(st).error()));
    return v;
}

// Reads from a parsed IPC argument.
template <class F>
auto read_ipc(const nlohmann::json& j, F&& read) -> decltype(read(std::declval<Cursor&>())) {
    TreeCursor c = ipc_cursor(j);
    return read(c);
}

// Reads from buffered content, which is released in every case.
template <class F>
auto read_content(Value v, F&& read) -> decltype(read(std::declval<Cursor&>())) {
    TreeCursor c = content_cursor(std::move(v));
    return read(c);
}

// Takes a whole JSON text in as buffered content (strict, 128-level budget).
Result<Value> parse_content(std::string_view text);

}  // namespace halvrin::json
