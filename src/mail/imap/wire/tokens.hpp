// Text rules for IMAP responses: the small, pure building blocks that the
// response parsers, the IDLE change detection and the command builders share.
//
// None of these functions performs I/O, keeps state or reports an error: where
// nothing can be read the result is an absent value or an empty list, and the
// caller decides what that means. The one exception is imap_quote, which
// refuses text that must never reach a command line.
#pragma once

#include "core/result.hpp"
#include "core/text/text.hpp"
#include "mail/model/message.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// --- Character classes and case -------------------------------------------

// White space is Unicode White_Space, trimmed by the program's one text
// toolkit (src/core/text).
using text::is_white_space;
using text::trim_white_space;
using text::trim_white_space_end;
using text::trim_white_space_start;

// Cuts the text at every run of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// ASCII-only case folding: the copy has the same length as the text, so a
// position found in the copy is valid in the original.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Everything before the first LF, with a CR directly before it removed.
std::string_view first_line(std::string_view text) noexcept;

// The run of ASCII digits at the start of the text (possibly empty).
std::string_view leading_digits(std::string_view text) noexcept;

// Unsigned decimal: at most one leading "+", then one or more ASCII digits and
// nothing else, with a value that fits the width.
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// --- Response tokens --------------------------------------------------------

// Splits the argument part of a LIST or STATUS response into atoms and quoted
// strings (quotes removed, backslash escapes resolved). Parentheses have no
// meaning here.
std::vector<std::string> split_imap_tokens(std::string_view text);

// The byte count of a literal announced at the very end of a response line:
// "{123}" or "{123+}". The reader applies its own upper bound.
std::optional<std::uint64_t> literal_length(std::string_view line);

// --- UID sets ---------------------------------------------------------------

// One range piece expands to at most this many UIDs; a wider one adds nothing.
inline constexpr std::uint32_t kMaxUidRangeSpan = 100000;
// A whole set expands to at most this many UIDs; pieces that would go beyond
// it add nothing, so a hostile answer cannot make us allocate without bound.
inline constexpr std::size_t kMaxUidSetSize = 1000000;

// Expands a sequence set ("1:3,7") in piece order, repeats kept. Pieces that
// do not read (including "*") are skipped.
std::vector<std::uint32_t> parse_uid_set(std::string_view text);

// The pieces of a sequence set as ranges ("3:1" as 1 to 3, "7" as 7 to 7),
// in piece order, whatever their width; pieces that do not read (including
// "*") are skipped. Each is handed to `take`, which returns false to stop.
void read_uid_ranges(std::string_view text, const std::function<bool(UidRange)>& take);

// Sorted, deduplicated, consecutive runs as "first:last", joined by ",".
std::string format_uid_set(std::span<const std::uint32_t> uids);

// --- Quoted strings ---------------------------------------------------------

// The IMAP quoted-string form of a text: backslashes doubled, double quotes
// escaped, the whole in double quotes; UTF-8 passes unchanged. Control
// characters (U+0000..U+001F and U+007F) cannot be carried in a quoted string
// without changing the command line, so such a text is refused with
// "invalid character in IMAP string" before anything is sent.
Result<std::string> imap_quote(std::string_view text);

}  // namespace halvrin::mail
