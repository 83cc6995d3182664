/*
 * Builds, converts and words buffered JSON values. The factories set the kind and the field that
 * belongs to it and leave the other fields at their initial values, so a reader has to look at the
 * kind before it uses a field. from_ipc copies a parsed nlohmann tree into this form by recursion,
 * and tree_of goes the other way for both nlohmann tree types. The describe overloads word a value
 * for an error message, with format_float and quote rendering real numbers and strings.
 */
#include "core/json/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace halvrin::json {

Value Value::from_bool(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}

Value Value::from_uint(std::uint64_t u) {
    Value v;
    v.kind = Kind::uint;
    v.uint = u;
    return v;
}

Value Value::from_sint(std::int64_t i) {
    if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
    Value v;
    v.kind = Kind::sint;
    v.sint = i;
    return v;
}

Value Value::from_real(double d) {
    Value v;
    v.kind = Kind::real;
    v.real = d;
    return v;
}

Value Value::from_string(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.string = std::move(s);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::array;
    v.items = std::move(items);
    return v;
}

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind = Kind::object;
    v.members = std::move(members);
    return v;
}

Value Value::from_ipc(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
        // nlohmann uses this type for a failed parse that does not throw; it is taken in as null.
        case T::discarded:
            return null_value();
        case T::boolean:
            return from_bool(j.get<bool>());
        case T::number_unsigned:
            return from_uint(j.get<std::uint64_t>());
        // nlohmann may hold a non-negative number as a signed integer, as json(5) does, so
        // from_sint settles the kind: 5 becomes uint, -5 stays sint.
        case T::number_integer:
            return from_sint(j.get<std::int64_t>());
        case T::number_float:
            return from_real(j.get<double>());
        case T::string:
            return from_string(j.get_ref<const std::string&>());
        case T::array: {
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(from_ipc(e));
            return array(std::move(items));
        }
        case T::object: {
            // nlohmann::json keeps its members in a std::map: ascending byte order.
            std::vector<Member> members;
            members.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it) members.push_back({it.key(), from_ipc(it.value())});
            return object(std::move(members));
        }
        // There is no binary kind here, so each byte becomes a uint element: the bytes 1 and 255
        // give [1, 255].
        case T::binary: {
            std::vector<Value> items;
            for (auto b : j.get_binary()) items.push_back(from_uint(b));
            return array(std::move(items));
        }
    }
    return null_value();
}

namespace {

template <class J>
J tree_of(const Value& v) {
    switch (v.kind) {
        case Kind::null: return J(nullptr);
        case Kind::boolean: return J(v.boolean);
        case Kind::uint: return J(v.uint);
        case Kind::sint: return J(v.sint);
        case Kind::real: return J(v.real);
        case Kind::string: return J(v.string);
        case Kind::array: {
            // Starting from an explicit array keeps an empty list as []; a default J would stay
            // null.
            J out = J::array();
            for (const auto& item : v.items) out.push_back(tree_of<J>(item));
            return out;
        }
        case Kind::object: {
            J out = J::object();
            // operator[] finds a key that is already there and overwrites its value. Members a=1,
            // b=2, a=3 give a=3, b=2, and in the ordered tree a keeps its first place.
            for (const auto& m : v.members) out[m.key] = tree_of<J>(m.value);
            return out;
        }
    }
    return J(nullptr);
}

}  // namespace

nlohmann::json Value::to_tree() const { return tree_of<nlohmann::json>(*this); }
nlohmann::ordered_json Value::to_ordered_tree() const { return tree_of<nlohmann::ordered_json>(*this); }

std::string format_float(double d) {
    // Both special cases must leave before the ".0" step below, which would otherwise turn "inf"
    // into "inf.0".
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room and its error code is not checked.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // 5.0 comes out of to_chars as "5" and becomes "5.0"; "1.5" and "1e+300" already read as
    // floating point and stay.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

// Quotes a text for an error message: quotes, backslashes and control
// characters escaped.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
        case Kind::uint: return fmt::format("integer `{}`", v.uint);
        case Kind::sint: return fmt::format("integer `{}`", v.sint);
        case Kind::real: return fmt::format("floating point `{}`", format_float(v.real));
        case Kind::string: return "string " + quote(v.string);
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "null";
}

std::string describe(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    // Containers are worded from their type alone, so from_ipc copies only scalars and never a
    // whole tree.
    switch (j.type()) {
        case T::array:
        case T::binary: return "sequence";
        case T::object: return "map";
        default: return describe(Value::from_ipc(j));
    }
}

}  // namespace halvrin::json
