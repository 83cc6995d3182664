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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::header_value {

// An unfolded, trimmed value as GMime's text decoder gives it (encoded words
// decoded, replacement for what is not UTF-8).
std::string text(std::string_view value);
// The entries of an address header: "{name} <{address}>" or the bare address,
// group members in place of their group.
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

// GMime alone.
namespace gmime {
std::string text(std::string_view value);
std::vector<std::string> addresses(std::string_view value);
std::optional<std::string> date(std::string_view value);
std::optional<std::string> message_id(std::string_view value);
std::vector<std::string> message_ids(std::string_view value);
}  // namespace gmime

}  // namespace halvrin::mail::header_value
