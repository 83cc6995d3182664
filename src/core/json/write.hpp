// The compact written form of records: members in declaration order, no
// whitespace, absent optional values as null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::json {

// A JSON string: quote and backslash escaped, U+0008/09/0A/0C/0D as \b \t \n
// \f \r, other characters below U+0020 as \u00xx; everything else, "/" and
// non-ASCII included, as its UTF-8 bytes. An ill-formed UTF-8 sequence is
// written as U+FFFD so the text always reads back.
void write_string(std::string& out, std::string_view s);
void write_bool(std::string& out, bool b);
void write_uint(std::string& out, std::uint64_t u);
void write_null(std::string& out);

inline void write_value(std::string& out, const std::string& s) { write_string(out, s); }
inline void write_value(std::string& out, bool b) { write_bool(out, b); }
inline void write_value(std::string& out, std::uint16_t u) { write_uint(out, u); }
inline void write_value(std::string& out, std::uint32_t u) { write_uint(out, u); }
inline void write_value(std::string& out, std::uint64_t u) { write_uint(out, u); }

template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
    if (v) {
        write_value(out, *v);
    } else {
        write_null(out);
    }
}

template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : list) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
    }
    out.push_back(']');
}

// Writes the members of one object: `"key":value`, with commas between them.
// open() and close() write the braces; without them the members go into an
// object that the caller opened (a comma first unless it is still empty).
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out, bool empty = true) : out_(out), empty_(empty) {}
    ObjectWriter& open() {
        out_.push_back('{');
        empty_ = true;
        return *this;
    }
    void close() { out_.push_back('}'); }
    // Writes the key and its colon; the caller writes the value next.
    std::string& key(std::string_view k) {
        if (!empty_) out_.push_back(',');
        empty_ = false;
        write_string(out_, k);
        out_.push_back(':');
        return out_;
    }
    template <class T>
    ObjectWriter& field(std::string_view k, const T& v) {
        write_value(key(k), v);
        return *this;
    }
    bool empty() const { return empty_; }

private:
    std::string& out_;
    bool empty_;
};

// JSON the core assembles itself: compact, keys in sorted order (nlohmann's
// object keeps them so), ill-formed UTF-8 replaced instead of throwing.
std::string dump_compact(const nlohmann::json& j);

}  // namespace halvrin::json
