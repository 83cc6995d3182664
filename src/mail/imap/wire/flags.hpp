// Message flags across the IMAP boundary: a FLAGS list read into the six
// standard flags plus the other keywords, an application flag name turned
// into the IMAP flag that STORE and APPEND send, and one flag FETCH response
// read into a FlagUpdate (through the FETCH reader, fetch.hpp).
#pragma once

#include "mail/model/records.hpp"
#include "mail/imap/wire/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

struct ParsedFlags {
    MessageFlags flags;
    std::vector<std::string> keywords;  // server spelling and order, repeats kept

    bool operator==(const ParsedFlags&) const = default;
};

// Reads the text inside the parentheses of a FLAGS item. The five system
// flags set their boolean; \Recent is dropped; $Forwarded sets `forwarded`
// and stays a keyword; every other token is a keyword.
ParsedFlags parse_flags(std::string_view list);

// "seen" → "\Seen", "flagged" → "\Flagged", "answered" → "\Answered",
// "draft" → "\Draft", "deleted" → "\Deleted", "forwarded" → "$Forwarded";
// any other name unchanged.
std::string imap_flag_name(std::string_view name);

// True when the text can stand as a flag in a command line: an IMAP atom
// (no space, control character, parenthesis, brace, "%", "*", quote,
// backslash or "]"; ASCII only), optionally after one leading backslash.
// The STORE and APPEND commands check every translated flag with it.
bool is_valid_flag_name(std::string_view flag) noexcept;

// One untagged FETCH response with a UID: its flags, keywords and MODSEQ
// (read_fetch, then flag_update). Given only a text, the items after a
// literal it announces are not read.
std::optional<FlagUpdate> parse_fetch_flags(const ImapResponse& response);
std::optional<FlagUpdate> parse_fetch_flags(std::string_view text);

}  // namespace halvrin::mail
