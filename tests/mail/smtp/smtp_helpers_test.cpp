// The connection-free pieces of a delivery: dot-stuffing, the reply check,
// the envelope sender and the address rule.
#include "mail/smtp/smtp_helpers.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

// In SMTP a line holding a single dot ends the message, so a dot at the start of a line is
// doubled, while one inside a line, as in a.b, stays.
TEST(SmtpDotStuff, Table) {
    // Every line break becomes CRLF and a missing last one is added, so empty input gives one
    // CRLF. In "\r\r\n\n\r" the breaks are CR, CRLF, LF and CR, hence four CRLFs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\r\n"},
        {"x", "x\r\n"},
        {"\n", "\r\n"},
        {".a\n.b", "..a\r\n..b\r\n"},
        {"a\r\n.\r\n", "a\r\n..\r\n"},
        {"a.b\r\n", "a.b\r\n"},
        {"..\r\n", "...\r\n"},
        {"a\r\n", "a\r\n"},
        // A lone CR before the dot: the line still ends there, the dot is doubled.
        {"a\r.\r\nMAIL FROM:<x@y>", "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
        {"a\n.\nRCPT TO:<z@w>\n", "a\r\n..\r\nRCPT TO:<z@w>\r\n"},
        {"a\r", "a\r\n"},
        {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
        {"\r.", "\r\n..\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(smtp_dot_stuff(in), out) << in;
}

TEST(CrlfLineEnds, LoneBreaksBecomePairs) {
    // LF followed by CR counts as two breaks, CR followed by LF as one. Unlike dot-stuffing, this
    // adds no break at the end.
    EXPECT_EQ(crlf_line_ends("a\rb\nc\r\nd\n\re"), "a\r\nb\r\nc\r\nd\r\n\r\ne");
    EXPECT_EQ(crlf_line_ends("no breaks"), "no breaks");
    EXPECT_EQ(crlf_line_ends(""), "");
}

TEST(SmtpExpectCode, MatchAndMismatch) {
    EXPECT_TRUE(smtp_expect_code(250, SmtpReply{250, "250 OK\n"}, "MAIL FROM"));
    auto r = smtp_expect_code(250, SmtpReply{550, "550 5.1.1 no such user\n"}, "RCPT TO");
    ASSERT_FALSE(r);
    // The reply's final newline is left off the error; the newlines between the lines of a longer
    // reply stay, as the 535 case shows.
    EXPECT_EQ(r.error(), "smtp RCPT TO: expected 250, got 550 5.1.1 no such user");
    auto multi = smtp_expect_code(235, SmtpReply{535, "535-a\n535 b\n"}, "AUTH XOAUTH2");
    EXPECT_EQ(multi.error(), "smtp AUTH XOAUTH2: expected 235, got 535-a\n535 b");
    EXPECT_EQ(smtp_client_name(), "halvrin-dorv-app");
}

TEST(EnvelopeSender, Table) {
    AccountConfig a;
    a.email = "me@example.org";
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "me@example.org"},
        {"alias@example.org", "alias@example.org"},
        {"  Alias@Example.org\t", "Alias@Example.org"},
        {"ME@EXAMPLE.ORG", "ME@EXAMPLE.ORG"},
        {"stranger@example.org", "me@example.org"},
        {"alias@example.org.evil", "me@example.org"},
        {"Name <x@y>", "me@example.org"},
        {"x y@z", "me@example.org"},
        {"a@b,c@d", "me@example.org"},
        {"nobody", "me@example.org"},
        {"x@y\r\nRCPT TO:<z@w>", "me@example.org"},
        {std::string("x@y\0", 4), "me@example.org"},
        {"x\xc2\x85y@z", "me@example.org"},  // U+0085, a C1 control and white space
        {"\xe2\x80\x83me@example.org\xe2\x80\x83", "me@example.org"},  // U+2003 around the address
    };
    for (const auto& [from, want] : cases) {
        OutgoingMessage m;
        m.from = from;
        const std::vector<std::string> aliases = {"alias@example.org"};
        EXPECT_EQ(envelope_sender(a, m, aliases), want) << from.value_or("(none)");
    }
}

TEST(SmtpQuoteLine, Escapes) {
    EXPECT_EQ(smtp_quote_line("2"), "\"2\"");
    EXPECT_EQ(smtp_quote_line("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
    // The length 4 keeps the NUL inside the string. NUL has its own short escape, the other
    // control byte is written as its hex code in braces, and letters outside ASCII pass through
    // unchanged.
    EXPECT_EQ(smtp_quote_line(std::string("x\0y\x01", 4)), "\"x\\0y\\u{1}\"");
    EXPECT_EQ(smtp_quote_line("Grüße"), "\"Grüße\"");
}

}  // namespace
}  // namespace halvrin::mail
