// How deep JSON from outside may nest. nlohmann's parser builds its tree
// without recursion, but reading that tree into records, copying it and
// writing it out again recurse once per level: a page or a peer sending a
// value nested a hundred thousand deep would overflow the stack. Every reader
// of JSON text that comes from outside (a page's call, a file, a socket, the
// credential store) therefore checks the nesting first, against the same
// budget as the strict text reader, and builds no tree when it is exceeded.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::json {

// Arrays and objects may nest this many levels deep; the outermost counts as
// the first. The strict text reader's budget of 128 levels allows the same.
inline constexpr int kMaxDepth = 127;

// Fails with "recursion limit exceeded at line L column C" (the strict
// reader's text and position: the bracket that opens one level too many)
// when the text nests deeper than kMaxDepth. Looks at brackets outside
// strings only and judges nothing else: a text that is not JSON passes as
// long as it does not nest too deep, and is left to the parser.
Status check_nesting(std::string_view text);

// nlohmann's tree of a whole JSON text from outside, read by the strict
// reader (nesting bounded as above, UTF-8 checked, only white space after
// the value: a NUL or anything else there is "trailing characters"). Errors:
// the strict reader's text with " at line L column C"; never the text itself.
Result<nlohmann::json> parse_bounded(std::string_view text);

// The member `key` of a JSON object if it is a string; none for anything else.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace halvrin::json
