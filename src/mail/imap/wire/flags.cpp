/*
 * Translates flags between their IMAP spelling and the program's own, and checks that a flag's
 * text fits a command. To read a response, parse_fetch_flags calls the FETCH reader, which hands
 * the inside of a FLAGS item back to parse_flags; flag_update then turns the record into the
 * result. Nothing is kept between calls.
 */
#include "mail/imap/wire/flags.hpp"

#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/tokens.hpp"

namespace halvrin::mail {

ParsedFlags parse_flags(std::string_view list) {
    ParsedFlags out;
    for (const std::string_view token : split_white_space(list)) {
        const std::string lower = ascii_lower(token);
        if (lower == "\\seen") out.flags.seen = true;
        else if (lower == "\\flagged") out.flags.flagged = true;
        else if (lower == "\\answered") out.flags.answered = true;
        else if (lower == "\\draft") out.flags.draft = true;
        else if (lower == "\\deleted") out.flags.deleted = true;
        else if (lower == "\\recent") continue;
        else {
            if (lower == "$forwarded") out.flags.forwarded = true;
            // Stores the token, not its lowered copy: "\Seen $Forwarded Work" sets seen and
            // forwarded and leaves the keywords $Forwarded and Work.
            out.keywords.emplace_back(token);
        }
    }
    return out;
}

std::string imap_flag_name(std::string_view name) {
    if (name == "seen") return "\\Seen";
    if (name == "flagged") return "\\Flagged";
    if (name == "answered") return "\\Answered";
    if (name == "draft") return "\\Draft";
    if (name == "deleted") return "\\Deleted";
    if (name == "forwarded") return "$Forwarded";
    return std::string(name);
}

bool is_valid_flag_name(std::string_view flag) noexcept {
    // Strips one backslash only: a second one fails in the switch, and a lone one leaves nothing
    // and fails the next test.
    if (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
    if (flag.empty()) return false;
    for (char ch : flag) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (ch) {
            case '(': case ')': case '{': case '%': case '*':
            case '"': case '\\': case ']':
                return false;
            default:
                break;
        }
    }
    return true;
}

std::optional<FlagUpdate> parse_fetch_flags(const ImapResponse& response) {
    // `complete` is not consulted: a record cut short still gives an update if its UID was read.
    const auto record = read_fetch(response);
    return record ? flag_update(*record) : std::nullopt;
}

std::optional<FlagUpdate> parse_fetch_flags(std::string_view text) {
    const auto record = read_fetch(text);
    return record ? flag_update(*record) : std::nullopt;
}

}  // namespace halvrin::mail
