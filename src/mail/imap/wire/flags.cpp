#include "mail/imap/wire/flags.hpp"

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

std::optional<FlagUpdate> parse_fetch_flags(std::string_view text) {
    const std::string_view line = first_line(text);
    if (line.size() < 2) return std::nullopt;
    if (!line.starts_with("* ")) return std::nullopt;
    if (ascii_upper(line).find(" FETCH ") == std::string::npos) return std::nullopt;
    const auto uid = number_after(line, "UID ");
    if (!uid) return std::nullopt;
    FlagUpdate update;
    update.uid = *uid;
    if (const auto list = parenthesized_after(line, "FLAGS")) {
        auto parsed = parse_flags(*list);
        update.flags = parsed.flags;
        update.keywords = std::move(parsed.keywords);
    }
    if (const auto modseq = parenthesized_after(line, "MODSEQ"))
        update.modseq = parse_u64(trim_white_space(*modseq));
    return update;
}

}  // namespace halvrin::mail
