/*
 * Turns the optional fields of a query into an ordered list of command parts for an IMAP search.
 * Each field that is set and readable adds its own key, and IMAP joins neighbouring keys with AND,
 * so every key narrows the result. Text values pass through value_item, which picks between quoted
 * string and literal; dates are rewritten to the IMAP form first. The default key and the charset
 * are settled last, since both depend on what the earlier steps produced.
 */
#include "mail/imap/wire/search_criteria.hpp"

#include "mail/imap/wire/tokens.hpp"

#include <algorithm>

namespace halvrin::mail {

namespace {

// A value as one criteria item. CR and LF are removed, and so is NUL, which
// no IMAP string can carry. Printable ASCII becomes a quoted string; a value
// with other characters (non-ASCII, or a control character that a quoted
// string must not hold) is sent as a literal of its UTF-8 bytes.
SearchCriterion value_item(std::string_view value) {
    std::string cleaned;
    cleaned.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n' && c != '\0') cleaned.push_back(c);
    // Both tests are needed: imap_quote refuses control characters such as a tab but lets UTF-8
    // through, so the byte check is what sends "é" as a literal.
    if (auto quoted = imap_quote(cleaned); quoted.ok() &&
        std::all_of(cleaned.begin(), cleaned.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return SearchCriterion::text(std::move(*quoted));
    return SearchCriterion::literal(std::move(cleaned));
}

std::vector<std::string> trimmed_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
        const std::string_view t = trim_white_space(id);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// A UTF-8 continuation byte has the bits 10xxxxxx; a cut in front of one would split a character.
// The end of the text counts as a boundary.
bool is_char_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

void search_criterion_push(std::vector<SearchCriterion>& criteria, std::string_view keyword,
                           const std::optional<std::string>& value) {
    if (!value) return;
    const std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return;
    // Keyword and value are separate parts because the value may turn out to be a literal, which
    // is sent differently from text.
    criteria.push_back(SearchCriterion::text(std::string(keyword)));
    criteria.push_back(value_item(trimmed));
}

std::optional<std::string> format_imap_date(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() < 10 || !is_char_boundary(text, 10)) return std::nullopt;
    const std::string_view date = text.substr(0, 10);

    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto dash = date.find('-', start);
        fields.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (fields.size() < 3) return std::nullopt;
    const auto year = parse_u32(fields[0]);
    const auto month = parse_u32(fields[1]);
    const auto day = parse_u32(fields[2]);
    if (!year || !month || !day) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Parsing drops leading zeros, so the year is padded back to four digits (33 becomes "0033")
    // while the day stays short ("05" becomes "5").
    std::string y = std::to_string(*year);
    if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
    // Each month name takes three letters: month 3 starts at offset 6, which gives "Mar".
    return std::to_string(*day) + "-" + std::string(kMonths.substr((*month - 1) * 3, 3)) + "-" + y;
}

std::vector<SearchCriterion> build_search_criteria(const SearchQuery& query) {
    std::vector<SearchCriterion> items;
    search_criterion_push(items, "TEXT", query.text);
    search_criterion_push(items, "FROM", query.from);
    search_criterion_push(items, "TO", query.to);
    search_criterion_push(items, "SUBJECT", query.subject);
    // A date that cannot be read drops its key and leaves the rest of the search in place.
    if (query.since)
        if (const auto d = format_imap_date(*query.since)) items.push_back(SearchCriterion::text("SINCE " + *d));
    if (query.before)
        if (const auto d = format_imap_date(*query.before)) items.push_back(SearchCriterion::text("BEFORE " + *d));
    if (query.unseen) items.push_back(SearchCriterion::text(*query.unseen ? "UNSEEN" : "SEEN"));
    if (query.flagged) items.push_back(SearchCriterion::text(*query.flagged ? "FLAGGED" : "UNFLAGGED"));
    if (query.has_attachment) {
        const std::string test = "HEADER Content-Type \"multipart/mixed\"";
        items.push_back(SearchCriterion::text(*query.has_attachment ? test : "NOT " + test));
    }

    const auto ids = trimmed_ids(query.message_ids);
    std::vector<std::pair<std::string, SearchCriterion>> groups;
    for (const std::string& id : ids)
        for (const char* header : {"Message-ID", "In-Reply-To", "References"})
            groups.emplace_back(std::string("HEADER ") + header, value_item(id));
    // IMAP's OR takes exactly two keys, so n groups need n - 1 ORs, one before each group but the
    // last. One id gives three groups: OR Message-ID, OR In-Reply-To, References. The chain counts
    // as a single key beside the others.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i + 1 < groups.size()) items.push_back(SearchCriterion::text("OR"));
        items.push_back(SearchCriterion::text(std::move(groups[i].first)));
        items.push_back(std::move(groups[i].second));
    }

    // A search needs at least one key, so this runs before the charset, which is not a key and has
    // to precede them all.
    if (items.empty()) items.push_back(SearchCriterion::text("ALL"));
    if (std::any_of(items.begin(), items.end(), [](const SearchCriterion& c) { return c.is_literal(); }))
        items.insert(items.begin(), SearchCriterion::text("CHARSET UTF-8"));
    return items;
}

}  // namespace halvrin::mail
