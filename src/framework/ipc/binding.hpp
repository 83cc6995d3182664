// Reading a call's JSON arguments into the command's argument struct, with
// the texts the pages see. One reader serves the program's commands, the
// framework's event commands and every plug-in.
//
// A command's arguments are a plain struct that names its keys once, in
// reading order:
//
//   struct OpenArgs {
//       std::string path;
//       std::optional<bool> reveal;
//       static constexpr auto fields = std::tuple{
//           fw::ipc::field("path", &OpenArgs::path), fw::ipc::field("reveal", &OpenArgs::reveal)};
//   };
//
// A member of type std::optional<T> is an optional argument: absent or null
// gives none. Every other member is required. Values are read by Reader<T>:
// the builtin readers below, and the readers a subsystem writes for its
// records (a specialisation with `kind`, the type's name in messages,
// `read`, and `record = true`). Arguments are read in the order of `fields`;
// the first failure is the call's answer and the command does not run.
//
// A required argument that is absent is refused with "command {} missing
// required key {}"; for a record that text comes wrapped in the argument
// error like every other failure of a record argument: "invalid args `{key}`
// for command `{command}`: command {command} missing required key {key}".
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace halvrin::fw::ipc {

// "command {} missing required key {}" (command, key).
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}" (key, command, the reader's message).
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
// The page sent bytes where the command reads a keyed value.
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "expected {what}, found {…}": the value found is worded without the content
// of strings, which may be secrets.
std::string expected_text(std::string_view what, const nlohmann::json& found);

// A text usable as a template argument: command names, record kinds.
template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&s)[N]) {  // NOLINT: converts from a literal
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static constexpr std::string_view kind = "string";
    static Result<std::string> read(const nlohmann::json& v);
};
template <>
struct Reader<bool> {
    static constexpr std::string_view kind = "boolean";
    static Result<bool> read(const nlohmann::json& v);
};
template <>
struct Reader<std::uint32_t> {
    static constexpr std::string_view kind = "u32";
    static Result<std::uint32_t> read(const nlohmann::json& v);
};
template <>
struct Reader<std::uint64_t> {
    static constexpr std::string_view kind = "u64";
    static Result<std::uint64_t> read(const nlohmann::json& v);
};
template <>
struct Reader<std::int64_t> {
    static constexpr std::string_view kind = "i64";
    static Result<std::int64_t> read(const nlohmann::json& v);
};
template <>
struct Reader<std::vector<std::uint32_t>> {
    static constexpr std::string_view kind = "list of u32";
    static Result<std::vector<std::uint32_t>> read(const nlohmann::json& v);
};
template <>
struct Reader<std::vector<std::string>> {
    static constexpr std::string_view kind = "list of strings";
    static Result<std::vector<std::string>> read(const nlohmann::json& v);
};
// Any JSON value, taken as it came (a payload the command passes on).
template <>
struct Reader<nlohmann::json> {
    static constexpr std::string_view kind = "JSON value";
    static Result<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

// A record whose reader is not written yet: a JSON object, kept as it came.
// The subsystem that brings the record replaces Unread<"Kind"> in the
// argument struct by the record type and its Reader.
template <Name K>
struct Unread {
    nlohmann::json value;
};
template <Name K>
struct Reader<Unread<K>> {
    static constexpr std::string_view kind = K.view();
    static constexpr bool record = true;
    static Result<Unread<K>> read(const nlohmann::json& v) {
        if (!v.is_object()) return fail(expected_text(std::string(kind) + " as an object", v));
        return Unread<K>{v};
    }
};

// One argument: its key in the payload object and the member it fills.
template <class S, class M>
struct Field {
    std::string_view key;
    M S::*member;
};
template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member) {
    return {key, member};
}

// The arguments of a command that takes none.
struct NoArgs {
    static constexpr std::tuple<> fields{};
};

// Whether Reader<T> reads a record (its specialisation says `record = true`).
template <class T>
constexpr bool is_record() {
    if constexpr (requires { Reader<T>::record; }) {
        return Reader<T>::record;
    } else {
        return false;
    }
}

// The refusal of a required argument that the payload lacks.
template <class T>
std::string missing_argument_text(std::string_view command, std::string_view key) {
    if constexpr (is_record<T>()) {
        return invalid_args_text(key, command, missing_key_text(command, key));
    } else {
        return missing_key_text(command, key);
    }
}

namespace detail {
template <class T>
struct Optional : std::false_type {
    using value_type = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
    using value_type = T;
};
template <class S, class M>
M member_type(Field<S, M>);
}  // namespace detail

// What a command table shows of one argument.
struct ArgInfo {
    std::string_view key;
    std::string_view kind;  // the reader's name of the type
    bool optional = false;

    bool operator==(const ArgInfo&) const = default;
};

template <class Args>
std::vector<ArgInfo> describe_args() {
    std::vector<ArgInfo> out;
    std::apply(
        [&](const auto&... f) {
            (out.push_back([&] {
                 using M = decltype(detail::member_type(f));
                 using Opt = detail::Optional<M>;
                 return ArgInfo{f.key, Reader<typename Opt::value_type>::kind, Opt::value};
             }()),
             ...);
        },
        Args::fields);
    return out;
}

// Reads every argument of `Args` from the payload, in the order of its
// fields. `bytes`: the page sent a raw byte payload (a binary JSON value
// counts as one too), which no keyed argument can be read from.
template <class Args>
Result<Args> bind_args(std::string_view command, const nlohmann::json& payload, bool bytes) {
    Args out{};
    std::optional<std::string> error;
    auto one = [&](const auto& f) -> bool {
        using M = decltype(detail::member_type(f));
        using Opt = detail::Optional<M>;
        if (bytes || payload.is_binary()) {
            error = bytes_payload_text(command, f.key);
            return false;
        }
        const nlohmann::json* value = nullptr;
        if (payload.is_object()) {
            if (auto it = payload.find(f.key); it != payload.end()) value = &*it;
        }
        if (!value || (Opt::value && value->is_null())) {
            if constexpr (Opt::value) return true;
            error = missing_argument_text<typename Opt::value_type>(command, f.key);
            return false;
        }
        auto read = Reader<typename Opt::value_type>::read(*value);
        if (!read) {
            error = invalid_args_text(f.key, command, read.error());
            return false;
        }
        out.*(f.member) = std::move(*read);
        return true;
    };
    std::apply([&](const auto&... f) { [[maybe_unused]] bool all = (true && ... && one(f)); }, Args::fields);
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace halvrin::fw::ipc
