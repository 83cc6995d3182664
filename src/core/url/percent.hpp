// Percent-encoding and the application/x-www-form-urlencoded format, with the
// encode sets of the WHATWG URL Standard.
//
// All functions work on UTF-8 text byte by byte: every byte above 0x7E is in
// every encode set, so a code point's UTF-8 bytes are escaped one by one.
#pragma once

#include "core/text/text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::url {

// The standard's percent-encode sets, each a superset of the one above it
// except where noted.
enum class EncodeSet {
    c0_control,      // C0 controls (0x00-0x1F) and every byte above 0x7E
    fragment,        // c0_control + space " < > `
    query,           // c0_control + space " # < >   (not a superset of fragment)
    special_query,   // query + '
    path,            // query + ? ^ ` { }
    userinfo,        // path + / : ; = @ [ \ ] |
    component,       // userinfo + $ % & + ,
    form_urlencoded, // component + ! ' ( ) ~
};

// True when the byte must be escaped in the set.
bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// Escapes every byte of the set as "%" and two upper-case hex digits. With
// space_as_plus a space becomes "+" instead (form encoding).
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);
// Appends the encoded text to out.
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

// "%" and two hex digits to their byte (the text toolkit's percent_decode).
using text::percent_decode;

// Makes bytes valid UTF-8 the way a UTF-8 decoder does: every maximal invalid
// subsequence becomes U+FFFD (text::make_valid_utf8). A leading byte order
// mark is kept.
std::string utf8_lossy(std::string_view bytes);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The application/x-www-form-urlencoded parser: pieces split at "&" (empty
// pieces skipped), name and value split at the first "=", "+" read as a space,
// percent escapes decoded, invalid UTF-8 replaced with U+FFFD. Order and
// duplicates are kept.
QueryPairs parse_form_urlencoded(std::string_view input);

// The application/x-www-form-urlencoded serializer: "name=value" pairs joined
// with "&", each side escaped with the form set and spaces written as "+".
std::string serialize_form_urlencoded(const QueryPairs& pairs);

// One name or value escaped as the serializer escapes it.
std::string form_urlencode(std::string_view text);

}  // namespace halvrin::url
