/*
 * Checks how a search query becomes IMAP SEARCH criteria and how a single date takes the form IMAP
 * wants. Each criteria case fills a query through a small helper, hands it to the builder and
 * flattens the resulting items into one string, so key words, quoting, literals and order are
 * compared in one step. A second test counts the items themselves, because the flattened string
 * hides where one item ends and the next begins. The cases share no state.
 */
#include "mail/imap/wire/search_criteria.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace halvrin::mail;

namespace {

// Criteria written out the way the command writer puts them on the wire,
// with literals shown as {n}<bytes> so a table can compare them.
std::string wire(const std::vector<SearchCriterion>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        // The length counts bytes, not characters: "Grüße" has five characters but seven bytes in
        // UTF-8, hence {7} in the table.
        if (item.is_literal()) out += "{" + std::to_string(item.value.size()) + "}<" + item.value + ">";
        else out += item.value;
    }
    return out;
}

template <class F>
SearchQuery query(F fill) {
    // Fields the lambda leaves alone keep their defaults, so a case names just what it is about.
    SearchQuery q;
    fill(q);
    return q;
}

}  // namespace

TEST(BuildSearchCriteria, Table) {
    const struct {
        const char* what;
        SearchQuery q;
        std::string out;
    } cases[] = {
        {"empty", SearchQuery{}, "ALL"},
        {"blank fields", query([](SearchQuery& q) {
             q.text = " ";
             q.from = "\u00A0\t";
             q.since = "";
             q.message_ids = {" ", ""};
         }),
         "ALL"},
        {"text with blank and escapes", query([](SearchQuery& q) { q.text = R"( say "hi" \o/ )"; }),
         R"(TEXT "say \"hi\" \\o/")"},
        {"umlaut subject", query([](SearchQuery& q) { q.subject = "Gr\xC3\xBC\xC3\x9F" "e"; }),
         "CHARSET UTF-8 SUBJECT {7}<Gr\xC3\xBC\xC3\x9F" "e>"},
        {"line break removed", query([](SearchQuery& q) { q.from = "a\r\nb"; }), R"(FROM "ab")"},
        {"injection attempt stays inside the string",
         query([](SearchQuery& q) { q.text = "x\"\r\nA2 DELETE INBOX"; }), R"(TEXT "x\"A2 DELETE INBOX")"},
        {"control character goes as literal", query([](SearchQuery& q) { q.to = std::string("a\tb\0c", 5); }),
         "CHARSET UTF-8 TO {4}<a\tbc>"},
        {"dates", query([](SearchQuery& q) {
             // The day is checked against 31, not against the month: 31 February passes through as
             // 31-Feb-2024.
             q.since = "2024-03-05";
             q.before = "2024-02-31";
         }),
         "SINCE 5-Mar-2024 BEFORE 31-Feb-2024"},
        {"timestamp date", query([](SearchQuery& q) { q.since = "2024-03-05T23:30:00Z"; }), "SINCE 5-Mar-2024"},
        {"unreadable dates", query([](SearchQuery& q) {
             // A one-digit month and a month 13 each drop their criterion. With both gone nothing
             // is left to ask for, so the result is ALL, as for an empty query.
             q.since = "2024-3-5";
             q.before = "2024-13-01";
         }),
         "ALL"},
        {"flags false", query([](SearchQuery& q) {
             // False is a request of its own and differs from an unset flag: it yields SEEN and
             // UNFLAGGED, where the empty query yields neither.
             q.unseen = false;
             q.flagged = false;
         }),
         "SEEN UNFLAGGED"},
        {"attachment", query([](SearchQuery& q) { q.has_attachment = true; }),
         R"(HEADER Content-Type "multipart/mixed")"},
        {"no attachment", query([](SearchQuery& q) { q.has_attachment = false; }),
         R"(NOT HEADER Content-Type "multipart/mixed")"},
        {"one id", query([](SearchQuery& q) { q.message_ids = {" <a@x> "}; }),
         R"(OR HEADER Message-ID "<a@x>" OR HEADER In-Reply-To "<a@x>" HEADER References "<a@x>")"},
        {"two ids", query([](SearchQuery& q) { q.message_ids = {"A", "", "B"}; }),
         R"(OR HEADER Message-ID "A" OR HEADER In-Reply-To "A" OR HEADER References "A" )"
         R"(OR HEADER Message-ID "B" OR HEADER In-Reply-To "B" HEADER References "B")"},
        {"umlaut id", query([](SearchQuery& q) { q.message_ids = {"\xC3\xA4"}; }),
         "CHARSET UTF-8 OR HEADER Message-ID {2}<\xC3\xA4> OR HEADER In-Reply-To {2}<\xC3\xA4> "
         "HEADER References {2}<\xC3\xA4>"},
        {"order", query([](SearchQuery& q) {
             q.flagged = true;
             q.unseen = true;
             q.since = "2024-01-09";
             q.text = "hi";
             // The folder leaves no trace in the expected criteria.
             q.folder = "INBOX";
         }),
         R"(TEXT "hi" SINCE 9-Jan-2024 UNSEEN FLAGGED)"},
    };
    for (const auto& c : cases) EXPECT_EQ(wire(build_search_criteria(c.q)), c.out) << c.what;
}

TEST(BuildSearchCriteria, ItemCounts) {
    // Eight items: two OR, three header keys (HEADER and the field name form one item) and three
    // values. A second id brings eight more plus the OR that joins the two groups, which makes 17.
    EXPECT_EQ(build_search_criteria(query([](SearchQuery& q) { q.message_ids = {"a"}; })).size(), 8u);
    EXPECT_EQ(build_search_criteria(query([](SearchQuery& q) { q.message_ids = {"a", "b"}; })).size(), 17u);
}

// White space around the date is ignored, the year keeps its four digits (0099) and the day loses
// its leading zero. What cannot be read gives no value instead of a partial date.
TEST(FormatImapDate, Table) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"2024-03-05", "5-Mar-2024"},
        {" 2024-12-31 ", "31-Dec-2024"},
        {"0099-01-01", "1-Jan-0099"},
        {"+2024-01-01", std::nullopt},  // eleven bytes: the day field is cut to "0"
        {"2024-00-10", std::nullopt},
        {"2024-01-32", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024/01/01", std::nullopt},
        {"2024-01-0\xC3\xA4", std::nullopt},
        {"abcd-ef-gh", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(format_imap_date(c.in), c.out) << c.in;
}
