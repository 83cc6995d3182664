/*
 * Appends JSON tokens to a string that the caller owns, so a record can be written piece by piece
 * into one buffer. write_string makes sure the text is valid UTF-8 before write_escaped copies it
 * between the quotes.
 */
#include "core/json/write.hpp"

#include "core/text/text.hpp"

#include <charconv>

namespace halvrin::json {

namespace {
void write_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A long text (a message body) grows the output once, with room for
    // the usual escapes (a line break every few dozen characters), instead
    // of doubling it several times over.
    if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 16 + 16);
    // Start of the stretch not yet copied. For ab"c the quote at index 2 flushes "ab" and moves
    // run to 3, and the append after the loop adds "c".
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.substr(run));
}
}  // namespace

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    if (text::is_valid_utf8(s)) {
        write_escaped(out, s);
    } else {
        write_escaped(out, text::make_valid_utf8(s));
    }
    out.push_back('"');
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void write_uint(std::string& out, std::uint64_t u) {
    // The largest 64-bit value has 20 digits, so the conversion cannot fail.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, r.ptr);
}

void write_null(std::string& out) { out += "null"; }

std::string dump_compact(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvrin::json
