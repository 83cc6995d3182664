// Reading a command's JSON arguments, in the order of its table row, with the
// refusal texts the pages see.
#pragma once

#include "app/ipc/command_table.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::app::ipc {

// Turns one JSON value into a record; the error is the reader's message.
using RecordReader = std::function<Result<std::any>(const nlohmann::json&)>;

// Readers for the record kinds. Until a kind has its reader, the value must be
// a JSON object and is kept as it came (an nlohmann::json).
class RecordReaders {
public:
    void set(Kind kind, RecordReader reader);
    Result<std::any> read(Kind kind, const nlohmann::json& value) const;

private:
    std::map<Kind, RecordReader> readers_;
};

// The bound arguments of one call. Builtin kinds hold std::string, bool,
// std::uint32_t, std::uint64_t, std::int64_t, std::vector<std::uint32_t> and
// std::vector<std::string>; records hold what their reader returns. An
// optional argument that was absent or null is not held.
class Args {
public:
    bool has(std::string_view key) const { return values_.count(key) != 0; }

    // The value of a bound argument; throws std::bad_any_cast when the key is
    // absent or the type is not the bound one.
    template <class T>
    const T& get(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) throw std::bad_any_cast();
        return std::any_cast<const T&>(it->second);
    }
    // The value of an optional argument, or none.
    template <class T>
    std::optional<T> get_opt(std::string_view key) const {
        if (!has(key)) return std::nullopt;
        return get<T>(key);
    }

    void set(std::string_view key, std::any value) { values_.insert_or_assign(std::string(key), std::move(value)); }

private:
    std::map<std::string, std::any, std::less<>> values_;
};

// "command {} missing required key {}" and the other refusals of reading.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Reads one value of a builtin kind; the error is the reader's message (the
// last part of the invalid-args text). Never echoes string contents.
Result<std::any> read_value(Kind kind, const nlohmann::json& value);

// The readers of the mail records (AccountConfig, MailSecrets, SearchQuery,
// OutgoingMessage, ReplyRef); the other record kinds keep the generic form.
RecordReaders mail_record_readers();

// Reads every argument of the command from the payload, in table order; the
// first failure is the answer. `bytes` says the page sent a raw byte payload
// (a binary JSON value counts as one too).
Result<Args> bind_args(const CommandSpec& command, const nlohmann::json& payload, const RecordReaders& readers,
                       bool bytes = false);

}  // namespace halvrin::app::ipc
