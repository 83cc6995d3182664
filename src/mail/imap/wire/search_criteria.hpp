// The search criteria of an IMAP "UID SEARCH" built from the page's query.
// Values from the query never reach the command line as raw text: plain
// ASCII goes out as a quoted string, anything else as a literal.
#pragma once

#include "mail/model/records.hpp"
#include "mail/imap/wire/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// One text or literal item of the criteria (the command writer's argument piece).
using SearchCriterion = CommandPart;

// The criteria for one folder: TEXT, FROM, TO, SUBJECT, SINCE, BEFORE,
// SEEN/UNSEEN, FLAGGED/UNFLAGGED, the attachment header test and the
// message-id ORs, in that order; "ALL" when nothing else applies, and
// "CHARSET UTF-8" first whenever a literal item is present. Never empty.
std::vector<SearchCriterion> build_search_criteria(const SearchQuery& query);

// Appends the keyword and the value (trimmed, in value form) when the value
// is present and not blank; otherwise appends nothing.
void search_criterion_push(std::vector<SearchCriterion>& criteria, std::string_view keyword,
                           const std::optional<std::string>& value);

// "2024-03-05" (or a timestamp starting so) → "5-Mar-2024"; none when the
// first ten characters are not year-month-day with month 1..12 and day 1..31.
std::optional<std::string> format_imap_date(std::string_view text);

}  // namespace halvrin::mail
