// Header field values of a message list entry (Subject, From/To/Cc, Date,
// Message-ID, In-Reply-To, References), decoded exactly as GMime decodes
// them.
//
// GMime builds GObjects for every address and takes process-wide type locks
// while doing so; for a listing of many thousand messages that cost more than
// reading them from the server. The common well-formed shapes are therefore
// read directly here, and anything outside them goes to GMime. The direct
// readers answer only for inputs on which they agree with GMime (a test and
// the fuzz target compare both); for anything else they answer nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::header_value {

// GMime's address parser calls itself once for every group it opens, so a
// To: of nested groups ("g:g:g:...") some tens of kilobytes long runs it out
// of stack. A group opens only at a colon, and a colon counts whatever the
// quoting around it: after an address it cannot read, GMime skips to the next
// comma without regard to quotes or comments, so a colon that looks quoted
// can still open a group. An address field with more colons than this never
// reaches GMime (some 210 bytes of stack a level: about 100 KiB at most).
inline constexpr std::size_t kMaxAddressColons = 500;
// Whether GMime may parse this address field value.
bool address_value_bounded(std::string_view value) noexcept;
// A value with its line breaks (CR LF or LF) removed and white space trimmed
// at both ends, as an unfolded header value is read.
std::string unfolded(std::string_view value);

// An unfolded, trimmed value as GMime's text decoder gives it (encoded words
// decoded, replacement for what is not UTF-8).
std::string text(std::string_view value);
// The entries of an address header: "{name} <{address}>" or the bare address,
// group members in place of their group. A value that GMime may not parse
// gives its own text, invalid UTF-8 replaced, as the one entry (the form
// GMime gives a value it reads as one bare word).
std::vector<std::string> addresses(std::string_view value);
// The date as "YYYY-MM-DDTHH:MM:SS" with "Z" or "+HH:MM"/"-HH:MM"; nothing
// when GMime reads no date.
std::optional<std::string> date(std::string_view value);
// The identifier of a Message-ID header without its angle brackets.
std::optional<std::string> message_id(std::string_view value);
// The identifiers of an In-Reply-To or References header in order.
std::vector<std::string> message_ids(std::string_view value);

// The direct readers alone: nothing when the value is not in a shape they read.
namespace direct {
std::optional<std::string> text(std::string_view value);
std::optional<std::vector<std::string>> addresses(std::string_view value);
std::optional<std::optional<std::string>> date(std::string_view value);
std::optional<std::optional<std::string>> message_id(std::string_view value);
std::optional<std::vector<std::string>> message_ids(std::string_view value);
}  // namespace direct

// GMime alone (address values beyond the bound as addresses() gives them).
namespace gmime {
std::string text(std::string_view value);
std::vector<std::string> addresses(std::string_view value);
std::optional<std::string> date(std::string_view value);
std::optional<std::string> message_id(std::string_view value);
std::vector<std::string> message_ids(std::string_view value);
}  // namespace gmime

}  // namespace halvrin::mail::header_value
