// Buffered JSON content: a whole JSON value taken in as a tree, objects kept
// as their members in source order with repeated keys kept. Used where a
// reader must look at a tag before it knows which record follows.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvrin::json {

// The kinds of a JSON value. Numbers come in three: a non-negative integer
// (uint), a negative integer (sint) and every other number (real).
enum class Kind : std::uint8_t { null, boolean, uint, sint, real, string, array, object };

struct Member;

struct Value {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double real = 0;
    std::string string;
    std::vector<Value> items;     // array elements
    std::vector<Member> members;  // object members in kept order

    static Value null_value();
    static Value from_bool(bool b);
    static Value from_uint(std::uint64_t u);
    static Value from_sint(std::int64_t i);  // i < 0; non-negative values become uint
    static Value from_real(double d);
    static Value from_string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);
    static Value array();
    static Value object();

    // The IPC value form: members in ascending byte order of their keys, as
    // the parsed argument holds them.
    static Value from_ipc(const nlohmann::json& j);

    // The value as nlohmann's tree; of a repeated key the last value counts.
    // nlohmann::json sorts an object's keys, ordered_json keeps their order.
    nlohmann::json to_tree() const;
    nlohmann::ordered_json to_ordered_tree() const;
};

struct Member {
    std::string key;
    Value value;
};

// Defined once Member is complete (clang instantiates vector<Member> here).
inline Value Value::null_value() { return {}; }
inline Value Value::array() { return array(std::vector<Value>{}); }
inline Value Value::object() { return object(std::vector<Member>{}); }

// How an error text words a value found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const nlohmann::json& j);

// Shortest text that reads back to the same double; whole values get ".0".
std::string format_float(double d);

}  // namespace halvrin::json
