/*
 * Checks how mail header values (text, addresses, dates and message ids) are read, and that two
 * ways of reading them give the same result. A direct reader handles the shapes it knows and
 * otherwise gives no answer, which leaves the value to GMime. Tables fix the expected results,
 * mostly for both the combined entry points and the GMime path. The last test then builds
 * thousands of values from pieces with a seeded generator and compares the readers wherever the
 * direct one answers. It also demands a minimum number of direct answers, since a reader that
 * declined everything would otherwise pass.
 */
#include "mail/mime/header_values.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace halvrin::mail;
namespace hv = halvrin::mail::header_value;
using Strings = std::vector<std::string>;

namespace {

// Whatever the direct reader answers must be GMime's answer; the count of
// answered inputs shows the shapes it was meant for are really read directly.
struct Agreement {
    // Counts answers, not inputs: one id value can add two, since both id readers are asked about
    // it.
    int answered = 0;
};

void expect_text_agrees(const std::string& v, Agreement& a) {
    // No answer is a valid result here: the value is left to GMime and nothing is compared.
    if (auto d = hv::direct::text(v)) {
        ++a.answered;
        EXPECT_EQ(*d, hv::gmime::text(v)) << "text: " << v;
    }
}
void expect_addresses_agree(const std::string& v, Agreement& a) {
    if (auto d = hv::direct::addresses(v)) {
        ++a.answered;
        EXPECT_EQ(*d, hv::gmime::addresses(v)) << "addresses: " << v;
    }
}
void expect_date_agrees(const std::string& v, Agreement& a) {
    if (auto d = hv::direct::date(v)) {
        ++a.answered;
        EXPECT_EQ(*d, hv::gmime::date(v)) << "date: " << v;
    }
}
void expect_ids_agree(const std::string& v, Agreement& a) {
    if (auto d = hv::direct::message_id(v)) {
        ++a.answered;
        EXPECT_EQ(*d, hv::gmime::message_id(v)) << "message id: " << v;
    }
    // Asked separately from the single-id reader, because one of the two may answer where the
    // other declines.
    if (auto d = hv::direct::message_ids(v)) {
        ++a.answered;
        EXPECT_EQ(*d, hv::gmime::message_ids(v)) << "message ids: " << v;
    }
}

}  // namespace

TEST(HeaderValues, TextTable) {
    // Runs of blanks in plain text are kept, while an underscore inside a Q-encoded word stands
    // for a space: a_b comes out as "a b".
    const struct {
        std::string in, out;
    } cases[] = {
        {"Hello world", "Hello world"},
        {"Hello  world", "Hello  world"},
        {"Message about =?UTF-8?Q?=C3=84nderungen?=", "Message about Änderungen"},
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Berlin", "Grüße aus Berlin"},
        {"=?UTF-8?B?w4RuZGVydW5n?=", "Änderung"},
        // Adjacent encoded words join without the space between them, also
        // when a character is split across them.
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?=C3?= =?UTF-8?Q?=84?=", "Ä"},
        {"=?UTF-8?Q?a_b?=", "a b"},
        {"Grüße direkt", "Grüße direkt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Both paths are held to the same literal result. Comparing them with each other alone
        // would miss an error they share.
        EXPECT_EQ(hv::text(c.in), c.out) << c.in;
        EXPECT_EQ(hv::gmime::text(c.in), c.out) << c.in;
    }
}

TEST(HeaderValues, AddressTable) {
    // Quotes around a name disappear, even when the name holds a comma that must not split the
    // entry. A group is replaced by its members, so Team gives two addresses and the empty group
    // gives none.
    const struct {
        std::string in;
        Strings out;
    } cases[] = {
        {"a@example.org", {"a@example.org"}},
        {"Anna <a@example.org>", {"Anna <a@example.org>"}},
        {"\"Müller, Anna\" <anna@example.org>", {"Müller, Anna <anna@example.org>"}},
        {"<a@example.org>", {"a@example.org"}},
        {"a@example.org, B <b@example.org>", {"a@example.org", "B <b@example.org>"}},
        {"=?UTF-8?Q?J=C3=BCrgen?= <j@example.org>", {"Jürgen <j@example.org>"}},
        {"Team: a@example.org, b@example.org;", {"a@example.org", "b@example.org"}},
        {"undisclosed-recipients:;", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hv::addresses(c.in), c.out) << c.in;
        EXPECT_EQ(hv::gmime::addresses(c.in), c.out) << c.in;
    }
}

// GMime's group parser recurses once per group, and a group opens at a colon:
// beyond the colon bound a value is given as written, never to GMime.
TEST(HeaderValues, AddressColonBound) {
    const auto groups = [](std::size_t n) {
        std::string v;
        for (std::size_t i = 0; i < n; ++i) v += "g:";
        return v + "x@y.z";
    };
    // Colons in quoted names count as well: after an address it cannot read,
    // GMime skips to the next comma without regard to quotes.
    std::string quoted;
    // Running up to and including the bound gives one entry more than it allows, and each entry
    // has one colon inside its quoted name. The last address adds none, so the value is over the
    // bound by exactly one.
    for (std::size_t i = 0; i <= hv::kMaxAddressColons; ++i) quoted += "\"Re: x\" <a@b.c>, ";
    quoted += "d@e.f";
    // The pair at the bound and one above it fixes the edge: the first is still parsed down to its
    // address, the second comes back whole as a single entry. The value with \xFF shows that "as
    // written" still replaces an invalid byte by U+FFFD.
    const struct {
        std::string in;
        Strings out;
    } cases[] = {
        {groups(hv::kMaxAddressColons), {"x@y.z"}},
        {groups(hv::kMaxAddressColons + 1), {groups(hv::kMaxAddressColons + 1)}},
        {groups(33000), {groups(33000)}},
        {"g:g:g:\xFF x@y.z" + std::string(hv::kMaxAddressColons, ':'),
         {"g:g:g:\xEF\xBF\xBD x@y.z" + std::string(hv::kMaxAddressColons, ':')}},
        {quoted, {quoted}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hv::addresses(c.in), c.out) << c.in.substr(0, 80);
        // The GMime path is called by itself too, so the bound has to hold there and not just in
        // the combined entry point.
        EXPECT_EQ(hv::gmime::addresses(c.in), c.out) << c.in.substr(0, 80);
    }
    // The direct reader must decline as well; an answer from it would bypass the single-entry
    // result expected above.
    EXPECT_EQ(hv::direct::addresses(quoted), std::nullopt);
    // Only the line breaks go. The tab or blank that begins a continuation line stays, and white
    // space at both ends of the value is trimmed.
    EXPECT_EQ(hv::unfolded(" a,\r\n\tb,\n c \r\n"), "a,\tb, c");
}

TEST(HeaderValues, DateAndIdTable) {
    EXPECT_EQ(hv::date("Tue, 15 Dec 2026 10:01:02 +0100"), "2026-12-15T10:01:02+01:00");
    // Seconds may be missing and are then written as 00; the offset -0000 comes out as Z.
    EXPECT_EQ(hv::date("15 Dec 2026 10:01 -0000"), "2026-12-15T10:01:00Z");
    EXPECT_EQ(hv::date("Tue, 15 Dec 2026 10:01:02 GMT"), hv::gmime::date("Tue, 15 Dec 2026 10:01:02 GMT"));
    EXPECT_EQ(hv::date("not a date"), hv::gmime::date("not a date"));
    // GMime reads no year before 1969: neither does the listing.
    for (const char* v : {"4 Mar 1925 10:00 +0000", "31 Dec 1968 23:59:59 -1200", "1 Jan 1900 00:00:00 +0000"}) {
        EXPECT_EQ(hv::gmime::date(v), std::nullopt) << v;
        EXPECT_EQ(hv::date(v), std::nullopt) << v;
    }
    // The bound concerns the year as written, not the instant. This date is 10:00 on 31 December
    // 1968 in UTC and is still read, while 31 December 1968 23:59:59 -1200 above is already 1969
    // in UTC and is refused.
    EXPECT_EQ(hv::date("1 Jan 1969 00:00:00 +1400"), "1969-01-01T00:00:00+14:00");
    EXPECT_EQ(hv::message_id("<m1@example.org>"), "m1@example.org");
    EXPECT_EQ(hv::message_ids("<p0@example.org>\t<p1@example.org>  <p2@x>"),
              (Strings{"p0@example.org", "p1@example.org", "p2@x"}));
    EXPECT_EQ(hv::message_ids("garbage"), hv::gmime::message_ids("garbage"));
}

// Every shape the direct readers take, and many they leave to GMime, built
// from pieces: both must agree wherever the direct reader answers.
TEST(HeaderValues, DirectReadersAgreeWithGmime) {
    // Well-formed pieces are mixed with near misses: characters split across encoded words, other
    // charsets, unknown encodings, encoded control characters and encoded words glued to plain
    // text. Joined at random, they produce neighbours that a fixed table would hardly list.
    const std::vector<std::string> words = {
        "Hello", "world", "Grüße", "a.b", "Dr.", "x@y", "=?UTF-8?Q?=C3=84nderung?=", "=?utf-8?q?a_b?=",
        "=?UTF-8?B?w4RuZGVydW5n?=", "=?us-ascii?Q?plain?=", "=?UTF-8?Q?=C3?=", "=?UTF-8?Q?=84?=", "=?UTF-8?q?=c3=a4?=",
        "=?ISO-8859-1?Q?=E4?=", "=?UTF-8?Q?=FF?=", "=?UTF-8?Q?a=?=", "=?UTF-8?B?w4Q?=", "=?UTF-8?X?a?=",
        "=?UTF-8?Q?\?=", "a=?UTF-8?Q?b?=", "=?UTF-8?Q?a?=b", "\"quoted, name\"", "\"\"", "\"a\\\"b\"", "(comment)",
        "<a@example.org>", "<x.y@sub.example.org>", "<a@xn--bcher-kva.example>", ",", ";", ":", "\t", "  ",
        "=?UTF-8?Q?=00?=", "=?UTF-8?Q?=0A?=", "=?UTF-8?B?AA==?=", "=?UTF-8?Q?tab=09?=", "Anna-Lena", "O'Neil",
        "=?utf-8?b?w6Q=?=", "=?UTF-8*de?Q?a?=", "=?UTF-8?Q?_?=", "a_b", "=?UTF-8?Q?a?= =?UTF-8?B?w6Q=?="};
    // The fixed seed gives a build the same inputs on each run, so a disagreement can be
    // reproduced. All loops draw from this one generator: adding a draw or a piece changes the
    // values that follow, and with them the counts checked at the end.
    std::mt19937 rng(20261217);
    Agreement text, addrs;
    for (int i = 0; i < 4000; ++i) {
        std::string v;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            // About one separator in six is a double blank, because white space between encoded
            // words is treated differently from white space next to plain text.
            if (k) v += (rng() % 6 == 0) ? "  " : " ";
            v += words[rng() % words.size()];
        }
        expect_text_agrees(v, text);
    }
    const std::vector<std::string> names = {"Anna",      "Anna Lena",  "\"Müller, Anna\"", "Dr. Who",
                                            "=?UTF-8?Q?J=C3=BCrgen?=", "=?UTF-8?Q?J=C3=BCrgen?= Meier",
                                            "Grüße",     "\"\"",       "\"a b\" c",        "O'Neil",
                                            "=?UTF-8?B?w4Q=?= =?UTF-8?B?w4Q=?=", "\"x@y\"", "a.b", "Team:", ".", ".x", "x..y", "\" a\"", "\"a \"", "\"a  b\""};
    const std::vector<std::string> specs = {"a@example.org", "first.last@sub.example.org", "x+tag@ex-ample.org",
                                            "u@localhost",   "a@xn--bcher-kva.example",    "a..b@example.org",
                                            "a@-x.org",      "\"q\"@example.org",          "a@[127.0.0.1]",
                                            "A@Example.ORG", "a@b.c."};
    for (int i = 0; i < 3000; ++i) {
        std::string v;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            if (k) v += (rng() % 5 == 0) ? " ,  " : ", ";
            const auto& spec = specs[rng() % specs.size()];
            // Four shapes are drawn equally often: a bare address, one in angle brackets, a name
            // before the brackets, and a name directly against them without a blank.
            switch (rng() % 4) {
            case 0: v += spec; break;
            case 1: v += "<" + spec + ">"; break;
            case 2: v += names[rng() % names.size()] + " <" + spec + ">"; break;
            default: v += names[rng() % names.size()] + "<" + spec + ">"; break;
            }
        }
        expect_addresses_agree(v, addrs);
    }
    Agreement dates;
    // The weekday is drawn without regard to the date, so it often contradicts it; a direct reader
    // has to treat that as GMime does.
    const std::vector<std::string> days = {"", "Mon, ", "Tue, ", "Sun, ", "mon, ", "Xyz, ", "Tue,"};
    const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Dec", "dec", "Foo"};
    const std::vector<std::string> zones = {"+0100", "-0000", "+0000", "-0430", "+1345", "+1500", "+0160",
                                            "GMT",   "UTC",   "EST",   "+01",   "+0100 (CET)"};
    for (int i = 0; i < 3000; ++i) {
        // Draws 0 to 32, so both edges outside a month's days occur, along with days a given month
        // lacks.
        const int day = static_cast<int>(rng() % 33);
        const int year = std::vector<int>{1899, 1970, 2000, 2024, 2026, 9999}[rng() % 6];
        // Beside valid times this holds values just past the limits: hour 24, minute 60, second 60
        // and a one-digit hour.
        const std::string time = std::vector<std::string>{"00:00:00", "23:59:59", "10:01", "24:00:00", "12:60:00",
                                                          "12:00:60", "1:02:03"}[rng() % 7];
        const std::string v = days[rng() % days.size()] + std::to_string(day) + " " + months[rng() % months.size()] +
                              " " + std::to_string(year) + " " + time + " " + zones[rng() % zones.size()];
        expect_date_agrees(v, dates);
    }
    Agreement ids;
    const std::vector<std::string> id_pieces = {"<a@b>", "<m.1@example.org>", "<a@b", "a@b>", "<a b@c>", "<@b>",
                                                "<a@>",  "<a.@b>",            "<a@[1.2.3.4]>", "<\"q\"@b>", "x",
                                                "<a@b><c@d>", "<ü@b>"};
    for (int i = 0; i < 2000; ++i) {
        std::string v;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            // A tab stands in for the blank about one time in three, as left behind by an unfolded
            // References field.
            if (k) v += (rng() % 3 == 0) ? "\t" : " ";
            v += id_pieces[rng() % id_pieces.size()];
        }
        expect_ids_agree(v, ids);
    }
    // The common shapes are taken directly, not all left to GMime.
    EXPECT_GT(text.answered, 500);
    // These are floors well below the number of inputs (3000 for addresses), so they catch a
    // direct reader that has stopped answering without tying the test to an exact count.
    EXPECT_GT(addrs.answered, 300);
    EXPECT_GT(dates.answered, 100);
    EXPECT_GT(ids.answered, 100);
}
