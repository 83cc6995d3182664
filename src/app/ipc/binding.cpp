/*
 * Converts a page's JSON payload into typed arguments for one command. bind_args walks the
 * command's table row, finds each key in the payload, and sends the value to read_value for
 * builtin kinds or to RecordReaders for records. Both return a std::any or a bare message, which
 * bind_args wraps with the key and command before refusing the call. Numbers are range-checked
 * rather than truncated.
 */
#include "app/ipc/binding.hpp"

#include "mail/model/records.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace halvrin::app::ipc {

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

// Takes the key before the command, the reverse of the two other refusal texts. All parameters are
// string views, so the compiler does not notice a swap.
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

// For the integer 5 where text is wanted: "expected a string, found integer `5`".
std::string expected(std::string_view what, const nlohmann::json& v) {
    return fmt::format("expected {}, found {}", what, found(v));
}

// Accepts integers from 0 to the largest T. For u32, 4294967295 passes and 4294967296 gives "u32
// out of range: 4294967296". A floating-point number is refused even when it has no fraction.
template <class T>
Result<T> read_unsigned(const nlohmann::json& v, std::string_view what) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values, and a large one would not fit the signed read below.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return fail(fmt::format("{} out of range: {}", what, n));
    }
    if (v.is_number_integer()) {
        // Values built in code (not parsed) keep non-negative numbers signed.
        auto n = v.get<std::int64_t>();
        // The sign is checked before the cast; otherwise -1 would wrap to the largest 64-bit value
        // and could pass as a u64.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return fail(fmt::format("{} out of range: {}", what, n));
    }
    return fail(expected(what, v));
}

Result<std::int64_t> read_i64(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // The limit is cast to unsigned so both sides have the same type; 9223372036854775807 is
        // the last value that passes.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return fail(fmt::format("i64 out of range: {}", n));
    }
    return fail(expected("i64", v));
}

}  // namespace

Result<std::any> read_value(Kind kind, const nlohmann::json& v) {
    switch (kind) {
        case Kind::str:
            if (v.is_string()) return std::any(v.get<std::string>());
            return fail(expected("a string", v));
        case Kind::boolean:
            if (v.is_boolean()) return std::any(v.get<bool>());
            return fail(expected("a boolean", v));
        case Kind::u32: {
            auto r = read_unsigned<std::uint32_t>(v, "u32");
            if (!r) return fail(std::move(r).error());
            return std::any(*r);
        }
        case Kind::u64: {
            auto r = read_unsigned<std::uint64_t>(v, "u64");
            if (!r) return fail(std::move(r).error());
            return std::any(*r);
        }
        case Kind::i64: {
            auto r = read_i64(v);
            if (!r) return fail(std::move(r).error());
            return std::any(*r);
        }
        case Kind::u32_list: {
            if (!v.is_array()) return fail(expected("a list of u32", v));
            std::vector<std::uint32_t> out;
            out.reserve(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                auto r = read_unsigned<std::uint32_t>(v[i], "u32");
                // One bad element refuses the whole list: [1, -2] gives "element 1: u32 out of
                // range: -2", counting from 0. An empty array binds as an empty list.
                if (!r) return fail(fmt::format("element {}: {}", i, r.error()));
                out.push_back(*r);
            }
            return std::any(std::move(out));
        }
        case Kind::str_list: {
            if (!v.is_array()) return fail(expected("a list of strings", v));
            std::vector<std::string> out;
            out.reserve(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (!v[i].is_string()) return fail(fmt::format("element {}: {}", i, expected("a string", v[i])));
                out.push_back(v[i].get<std::string>());
            }
            return std::any(std::move(out));
        }
        // Record kinds end up here; they have to go through RecordReaders instead.
        default:
            break;
    }
    return fail(fmt::format("no reader for {}", kind_name(kind)));
}

void RecordReaders::set(Kind kind, RecordReader reader) { readers_[kind] = std::move(reader); }

Result<std::any> RecordReaders::read(Kind kind, const nlohmann::json& value) const {
    // A reader that was set but is an empty function counts as none, so the value falls through to
    // the generic object form.
    if (auto it = readers_.find(kind); it != readers_.end() && it->second) return it->second(value);
    if (!value.is_object()) return fail(expected(fmt::format("{} as an object", kind_name(kind)), value));
    return std::any(value);
}

namespace {

template <class T>
RecordReader reader_of(Result<T> (*read)(const nlohmann::json&)) {
    // Captures a plain function pointer, so the reader can outlive this call. The std::any holds
    // exactly T, the type that Args::get must later name.
    return [read](const nlohmann::json& v) -> Result<std::any> {
        auto r = read(v);
        if (!r) return fail(std::move(r).error());
        return std::any(std::move(*r));
    };
}

}  // namespace

RecordReaders mail_record_readers() {
    // OutboxOp and DavRequest get no reader here, so they are bound as JSON objects without a
    // check of their fields.
    RecordReaders r;
    r.set(Kind::account, reader_of(&mail::deserialize_account_config));
    r.set(Kind::secrets, reader_of(&mail::deserialize_mail_secrets));
    r.set(Kind::search_query, reader_of(&mail::deserialize_search_query));
    r.set(Kind::outgoing_message, reader_of(&mail::deserialize_outgoing_message));
    r.set(Kind::reply_ref, reader_of(&mail::deserialize_reply_ref));
    return r;
}

// Payload keys that the row does not list are ignored, and a command without arguments accepts any
// payload. A payload that is neither an object nor bytes is treated as having no keys.
Result<Args> bind_args(const CommandSpec& command, const nlohmann::json& payload, const RecordReaders& readers,
                       bool bytes) {
    Args args;
    for (const auto& a : command.args) {
        // Checked inside the loop, so bytes are refused as soon as the command has one argument,
        // even an optional one.
        if (bytes || payload.is_binary()) return fail(bytes_payload_text(command.name, a.key));
        const nlohmann::json* value = nullptr;
        if (payload.is_object()) {
            if (auto it = payload.find(a.key); it != payload.end()) value = &*it;
        }
        // Null means absent only for optional arguments. A required null goes on to its reader,
        // where a string argument answers "expected a string, found null".
        if (!value || (a.optional && value->is_null())) {
            if (a.optional) continue;
            return fail(missing_key_text(command.name, a.key));
        }
        auto r = is_record(a.kind) ? readers.read(a.kind, *value) : read_value(a.kind, *value);
        if (!r) return fail(invalid_args_text(a.key, command.name, r.error()));
        args.set(a.key, std::move(*r));
    }
    return args;
}

}  // namespace halvrin::app::ipc
