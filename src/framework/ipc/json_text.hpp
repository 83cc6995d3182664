// A JSON value on its way to a page, held as the text the page will parse.
// The page sees the order of an object's members (Object.keys,
// JSON.stringify), so each kind of value keeps its own:
//
//   JsonText::written(text)   what one of the core's record writers wrote,
//                             passed on byte for byte: members in the order
//                             the record declares them, no parse, no rewrite
//   nlohmann::ordered_json    members in the order they were inserted
//   nlohmann::json            JSON the core assembles itself: keys sorted
//   scalars, strings, lists   as nlohmann::json writes them
//
// Ill-formed UTF-8 in a value written here is replaced, never an error.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace halvrin::fw {

class JsonText {
public:
    // null
    JsonText() = default;
    JsonText(const nlohmann::json& value);          // NOLINT: any value converts
    JsonText(const nlohmann::ordered_json& value);  // NOLINT
    // Anything nlohmann::json is made from: null, booleans, numbers,
    // strings (as JSON strings), lists and maps.
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonText> &&
                 !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
                 !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
                 std::is_constructible_v<nlohmann::json, T &&>)
    JsonText(T&& value) : JsonText(nlohmann::json(std::forward<T>(value))) {}  // NOLINT

    // The text a record writer made: exactly one compact JSON value in valid
    // UTF-8 (the writers escape and repair strings). Taken as it stands.
    static JsonText written(std::string text);

    const std::string& text() const& { return text_; }
    std::string take() && { return std::move(text_); }
    // The value read back (keys sorted): for the few that look inside, and
    // for tests.
    nlohmann::json value() const;

    bool operator==(const JsonText&) const = default;

private:
    std::string text_ = "null";
};

}  // namespace halvrin::fw
