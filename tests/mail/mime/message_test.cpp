/*
 * Checks how whole messages and header listings are turned into the program's mail structures,
 * from sample files and from messages written inline. Full parsing yields headers, text, HTML,
 * calendar parts and attachments; the lookups then fetch an attachment's bytes from the same raw
 * message by index, part id or content id, and must agree with what the parse listed. Smaller
 * tables cover the helpers for addresses, calendar methods and conversion between plain text and
 * HTML. The last tests feed very deep address groups and MIME nesting on a thread with a small
 * stack, where recursion by depth would run out.
 */
#include "mail/mime/html_text.hpp"
#include "mail/mime/message.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <string>
#include <vector>

using namespace halvrin::mail;
using Strings = std::vector<std::string>;

namespace {

std::string sample(const std::string& name) {
    // Binary mode keeps CRLF as stored; the size and line-break checks below compare exact bytes.
    std::ifstream in(std::string(HALVRIN_TEST_DATA_DIR) + "/mail/" + name, std::ios::binary);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so needs a
    // void function.
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

MessageBody parsed(const std::string& name, std::optional<std::uint32_t> size = std::nullopt) {
    const std::string raw = sample(name);
    // The uid is passed in and not read from the message, so every body from this helper carries
    // 7.
    auto body = parse_message(7, raw, MessageFlags{}, size);
    EXPECT_TRUE(body.ok()) << name;
    // After a failure the caller gets an empty body, so the test goes on to report mismatches
    // instead of reading a result that is not there.
    return body.ok() ? std::move(*body) : MessageBody{};
}

// A header FETCH answer as the response reader hands it over.
ImapResponse header_fetch(const std::string& first_line, const std::string& headers) {
    // The literal's bytes are kept apart from the line, which holds just their count. For
    // "Subject: \r\n\r\n" the line ends in {13}, a line break and the closing bracket, and the 13
    // bytes are the only entry in the list. The count has to match the bytes, so it is computed
    // here.
    return {first_line + " {" + std::to_string(headers.size()) + "}\n)", {headers}};
}

std::string attachment(const std::string& raw, std::size_t index) {
    auto r = attachment_by_index(raw, index);
    EXPECT_TRUE(r.ok()) << index;
    return r.ok() ? *r : std::string();
}

// Runs f on a thread with a 512 KiB stack: a worker's stack may be that small,
// and recursion over what a message holds runs out of it first.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // takes; f travels through the void pointer instead.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The const is cast away just to fit the void pointer parameter; run restores it before the
    // call.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    // Joining before the return keeps f, and the caller's locals it refers to, alive for as long
    // as the thread uses them.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// "g:g:g:...x@y.z": groups nested n deep, the form that ran GMime's group
// parser out of stack.
std::string nested_groups(std::size_t n) {
    std::string v;
    // Two bytes per group and five for the address: 33000 groups make 66005 bytes.
    v.reserve(2 * n + 5);
    for (std::size_t i = 0; i < n; ++i) v += "g:";
    return v + "x@y.z";
}

// The value cut into lines of 76 characters joined by `fold`: "\r\n\t" as
// written, "\t" once unfolded.
std::string folded(const std::string& value, const std::string& fold) {
    std::string out;
    // The fold goes between pieces, not before the first or after the last. As 76 is even, a value
    // of "g:" pairs is cut after a colon and not inside a pair. Both expected forms come from the
    // same cuts, so they differ just in the fold.
    for (std::size_t at = 0; at < value.size(); at += 76) {
        if (at) out += fold;
        out += value.substr(at, 76);
    }
    return out;
}

}  // namespace

TEST(ParseMessage, AlternativeNewsletter) {
    const auto b = parsed("alternative.eml");
    EXPECT_EQ(b.uid, 7u);
    EXPECT_EQ(b.subject, "Grüße aus Köln");
    EXPECT_EQ(b.from, "Jürgen Müller <juergen@example.org>");
    EXPECT_EQ(b.to, (Strings{"anna@example.org", "Bob B. <bob@example.org>", "carol@example.org"}));
    EXPECT_EQ(b.cc, Strings{"dave@example.org"});
    EXPECT_EQ(b.date, "2024-03-05T09:07:03+01:00");
    // The text comes from the plain alternative and the HTML from the other; neither is derived
    // from its sibling here. The break before the next boundary is not part of the text.
    EXPECT_EQ(b.text, "Hallo Anna,\r\nschöne Grüße <aus> Köln.");
    EXPECT_EQ(b.html, "<html><body><p>Hallo Anna,</p><p>schöne Grüße &lt;aus&gt; Köln.</p></body></html>");
    EXPECT_TRUE(b.attachments.empty());
    EXPECT_EQ(b.message_id, "news-1@example.org");
    EXPECT_EQ(b.in_reply_to, "first@example.org");
    EXPECT_EQ(b.references, (Strings{"r1@example.org", "r2@example.org", "r3@example.org"}));
    // This field keeps its fold, unlike the address and reference fields, which are split into
    // clean entries.
    EXPECT_EQ(b.list_unsubscribe, "<mailto:unsub@example.org?subject=stop>,\r\n <https://example.org/unsub?id=1>");
    EXPECT_TRUE(b.calendar_parts.empty());
    const std::string raw = sample("alternative.eml");
    // With no announced size the length of the raw bytes is used; the next test shows that an
    // announced one wins, even when it does not match.
    EXPECT_EQ(b.size, raw.size());
}

TEST(ParseMessage, SizeIsTheAnnouncedOneWhenGiven) {
    EXPECT_EQ(parsed("alternative.eml", 5u).size, 5u);
}

TEST(ParseMessage, AttachmentsAndInlineImages) {
    const std::string raw = sample("attachments.eml");
    const auto b = parsed("attachments.eml");
    EXPECT_EQ(b.subject, "Rechnung März");
    EXPECT_EQ(b.from, "Invoices <billing@example.com>");
    EXPECT_EQ(b.date, "2024-03-06T18:30:00-04:30");
    // HTML only (inside multipart/related): the text is its plain rendition.
    ASSERT_TRUE(b.html.has_value());
    EXPECT_NE(b.html->find("für März"), std::string::npos);
    EXPECT_EQ(b.text, "Sehr geehrte Kundin, anbei die Rechnung für März.");

    // The expected fields of one attachment. Part id and size are left out because the loop
    // derives them from the index and from the decoded bytes.
    struct Want {
        std::string filename, mime_type;
        std::optional<std::string> content_id;
        bool inline_;
    };
    // The order is part of the expectation, since an attachment's index is its position in this
    // list. "anhang" is the name given to a part that carries none.
    const std::vector<Want> want{
        {"anhang", "image/png", "logo@x", true},
        {"Rechnung März.pdf", "application/pdf", std::nullopt, false},
        {"posten.csv", "text/csv", std::nullopt, false},
        {"anhang", "application/octet-stream", std::nullopt, false},
        {"chart", "image", "chart@x", true},
        {"anhang", "image/jpeg", "photo@x", true},
        {"anhang", "message/rfc822", std::nullopt, false},
    };
    // Fatal on purpose: the loop indexes both lists and must not run when their lengths differ.
    ASSERT_EQ(b.attachments.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& a = b.attachments[i];
        EXPECT_EQ(a.part_id, std::to_string(i));
        EXPECT_EQ(a.filename, want[i].filename) << i;
        EXPECT_EQ(a.mime_type, want[i].mime_type) << i;
        EXPECT_EQ(a.content_id, want[i].content_id) << i;
        EXPECT_EQ(a.inline_, want[i].inline_) << i;
        // The listed size is that of the decoded content, the same bytes the lookup returns, and
        // not the size of the encoded part.
        EXPECT_EQ(a.size, attachment(raw, i).size()) << i;
    }
    const std::string pdf = attachment(raw, 1);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    // Nine bytes of header line, 256 in the middle and seven at the end: 272 in all, which a
    // decoder that dropped or converted bytes would miss.
    EXPECT_EQ(pdf.size(), 9u + 256u + 7u);
    EXPECT_EQ(attachment(raw, 2), "pos;betrag\r\n1;10,00");
    EXPECT_NE(attachment(raw, 6).find("inner body"), std::string::npos);
}

TEST(AttachmentLookup, ByPartIdAndContentId) {
    const std::string raw = sample("attachments.eml");
    const std::string second = attachment(raw, 1);
    // White space around the number, a no-break space included, and one leading plus are accepted;
    // all four forms name index 1.
    for (const char* id : {"1", " 1 ", "+1", "\t1\u00A0"}) {
        auto r = attachment_by_part_id(raw, id);
        ASSERT_TRUE(r.ok()) << id;
        EXPECT_EQ(*r, second);
    }
    for (const char* id : {"-1", "", "1a", "one", " "}) {
        auto r = attachment_by_part_id(raw, id);
        ASSERT_FALSE(r.ok()) << id;
        // The error repeats the id exactly as given, untrimmed, so for " " it ends in two blanks.
        EXPECT_EQ(r.error(), std::string("unknown attachment part id ") + id);
    }
    // The sample has seven attachments, 0 to 6, so 7 is the first index past the end. It is a
    // readable number and gets the range error, not the one for unreadable ids.
    auto beyond = attachment_by_part_id(raw, "7");
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), "attachment index out of range");
    // The largest index there is: a check written as index + 1 would wrap to 0 and let it through.
    auto huge = attachment_by_index(raw, static_cast<std::size_t>(-1));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "attachment index out of range");

    const std::string logo = attachment(raw, 0);
    // Brackets and outer white space are stripped before comparing, so the id can be passed as the
    // header writes it or as the listing shows it. The comparison itself respects case, as the
    // next lookup shows.
    for (const char* id : {"<logo@x>", "logo@x", " <logo@x> "}) {
        auto r = attachment_by_content_id(raw, id);
        ASSERT_TRUE(r.ok()) << id;
        EXPECT_EQ(*r, logo);
    }
    auto other_case = attachment_by_content_id(raw, "<LOGO@x>");
    ASSERT_FALSE(other_case.ok());
    EXPECT_EQ(other_case.error(), "no part with content-id LOGO@x");
}

// A part is found by the content id it is listed under, also when the
// message wrote white space inside the brackets.
TEST(AttachmentLookup, ListedContentIdFindsItsPart) {
    for (const char* written : {"< spaced@x>", "<spaced@x >", "<\tspaced@x\t>", "spaced@x"}) {
        const std::string raw = std::string("From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                                            "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                                            "--b\r\nContent-Type: image/gif\r\nContent-ID: ") +
                                written + "\r\n\r\nxyz\r\n--b--\r\n";
        auto b = parse_message(1, raw, MessageFlags{}, std::nullopt);
        ASSERT_TRUE(b.ok()) << written;
        ASSERT_EQ(b->attachments.size(), 1u) << written;
        ASSERT_TRUE(b->attachments[0].content_id) << written;
        // The lookup uses the listed id, not the written one, so listing and lookup have to
        // normalise in the same way.
        auto r = attachment_by_content_id(raw, *b->attachments[0].content_id);
        ASSERT_TRUE(r.ok()) << written;
        EXPECT_EQ(*r, "xyz") << written;
    }
}

TEST(ParseMessage, CalendarParts) {
    const auto b = parsed("calendar.eml");
    EXPECT_EQ(b.text, "Einladung zur Planung.");
    EXPECT_EQ(b.html, "<p>Einladung zur Planung.</p>");
    // Parts: 0 mixed, 1 alternative, 2 plain, 3 html, 4 calendar, 5 application/ics, 6 text/calendar file.
    ASSERT_EQ(b.calendar_parts.size(), 2u);
    // A calendar part's id counts all MIME parts of the message, containers included, while an
    // attachment's id counts attachments alone. The two numberings must not be mixed: the file
    // cancel.ics is calendar part 6 but the second attachment.
    EXPECT_EQ(b.calendar_parts[0].part_id, "4");
    EXPECT_EQ(b.calendar_parts[0].method, "REQUEST");
    EXPECT_TRUE(b.calendar_parts[0].ics.starts_with("BEGIN:VCALENDAR"));
    EXPECT_EQ(b.calendar_parts[1].part_id, "6");
    EXPECT_EQ(b.calendar_parts[1].method, "CANCEL");
    // The calendar alternative is no file; the two .ics files are.
    ASSERT_EQ(b.attachments.size(), 2u);
    EXPECT_EQ(b.attachments[0].filename, "invite.ics");
    EXPECT_EQ(b.attachments[1].filename, "cancel.ics");
    // The type keeps the case of the message, yet the part was recognised as a calendar above, so
    // that match ignores case.
    EXPECT_EQ(b.attachments[1].mime_type, "TEXT/Calendar");
}

TEST(ParseMessage, CalendarOnlyMessage) {
    const auto b = parsed("calendar-only.eml");
    ASSERT_EQ(b.calendar_parts.size(), 1u);
    // Without a multipart around it the calendar is the root part, and counting starts at 0.
    EXPECT_EQ(b.calendar_parts[0].part_id, "0");
    EXPECT_EQ(b.calendar_parts[0].method, "PUBLISH");  // "method:" in lower case is not read
    EXPECT_EQ(b.date, "2024-03-04T10:00:00Z");
}

TEST(ParseMessage, BrokenHeadersLoseNothing) {
    const auto b = parsed("broken-headers.eml");
    // The placeholder for a message without a subject. A subject that is present but empty stays
    // empty, as the header listing tests show.
    EXPECT_EQ(b.subject, "(kein Betreff)");
    EXPECT_EQ(b.from, "");
    EXPECT_EQ(b.to, Strings{"ok@example.org"});
    // A date that gives no value does not fail the message; the other fields are still delivered.
    EXPECT_EQ(b.date, std::nullopt);
    EXPECT_EQ(b.text, "Text without charset but with Latin-1 bytes: Köln.\r\n");
}

TEST(ParseMessage, PlainOnlyNonUtf8) {
    const auto b = parsed("plain-only.eml");
    EXPECT_EQ(b.subject, "");
    EXPECT_EQ(b.from, "plain@example.org");
    EXPECT_EQ(b.date, "2036-02-29T23:59:59Z");
    EXPECT_EQ(b.text, "Привет, <мир> & всё.\r\n2 < 3\r\n");
    // HTML made from plain text escapes just the opening bracket; the closing one and the
    // ampersand stay as they are. Each CRLF becomes one <br/>, the last included.
    EXPECT_EQ(b.html, "<html><body>Привет, &lt;мир> & всё.<br/>2 &lt; 3<br/></body></html>");
}

TEST(ParseMessage, HtmlOnlyWindows1252) {
    const auto b = parsed("html-only.eml");
    EXPECT_EQ(b.text, "Angebot\n\nNur heute: 10 € & mehr ä„!\n\nZeile 2\nZeile 3");
    ASSERT_TRUE(b.html);
    EXPECT_NE(b.html->find("10&nbsp;€"), std::string::npos);
}

TEST(ParseMessage, NotAMessage) {
    // The empty string and three NUL bytes, the latter built with a length because the literal
    // alone would give an empty string again.
    for (const std::string& raw : {std::string(""), std::string("\0\0\0", 3)}) {
        auto r = parse_message(1, raw, MessageFlags{}, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "could not parse message");
    }
}

TEST(ParseFetchHeaders, ReadsTheLineAndTheLiteral) {
    const std::string headers =
        "Date: Tue, 05 Mar 2024 09:07:03 -0000\r\n"
        "From: \"M\xC3\xBCller, Anna\" <anna@example.org>\r\n"
        "To: a@example.org, B <b@example.org>\r\n"
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
        "Message-ID: <m1@example.org>\r\n"
        "In-Reply-To: <p1@example.org>\r\n"
        "References: <p0@example.org> <p1@example.org>\r\n\r\n";
    // The raw string stands for the server's line; the helper appends the literal's length and the
    // closing bracket. The field list in the brackets names what was asked for and is no header
    // data itself.
    const auto h = parse_fetch_headers(header_fetch(
        R"(* 3 FETCH (UID 42 FLAGS (\Seen \Answered $Forwarded Work) RFC822.SIZE 2048 BODY[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)])",
        headers));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->uid, 42u);
    EXPECT_TRUE(h->seen);
    EXPECT_TRUE(h->answered);
    EXPECT_TRUE(h->forwarded);
    EXPECT_FALSE(h->flagged);
    EXPECT_FALSE(h->draft);
    // Flags with a backslash set their own fields and are left out here. $Forwarded does both: it
    // sets forwarded and stays in the keywords.
    EXPECT_EQ(h->keywords, (Strings{"$Forwarded", "Work"}));
    EXPECT_EQ(h->size, 2048u);
    EXPECT_EQ(h->subject, "Grüße");
    EXPECT_EQ(h->from, "Müller, Anna <anna@example.org>");
    EXPECT_EQ(h->to, (Strings{"a@example.org", "B <b@example.org>"}));
    EXPECT_TRUE(h->cc.empty());
    EXPECT_EQ(h->date, "2024-03-05T09:07:03Z");
    EXPECT_EQ(h->message_id, "m1@example.org");
    EXPECT_EQ(h->in_reply_to, "p1@example.org");
    EXPECT_EQ(h->references, (Strings{"p0@example.org", "p1@example.org"}));
    // A header listing holds no body, so attachments are reported as false and the snippet stays
    // unset.
    EXPECT_FALSE(h->has_attachments);
    EXPECT_EQ(h->snippet, std::nullopt);
}

TEST(ParseFetchHeaders, FoldedFieldsAreUnfolded) {
    const std::string headers =
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n =?utf-8?q?_aus_Berlin?= und\r\n\tBrandenburg\r\n"
        "To: a@example.org,\r\n B <b@example.org>\r\n"
        "References: <p0@example.org>\r\n\t<p1@example.org>\r\n"
        "Message-ID:\r\n <m1@example.org>\r\n\r\n";
    const auto h = parse_fetch_headers(header_fetch("* 1 FETCH (UID 5 BODY[HEADER]", headers));
    ASSERT_TRUE(h);
    // Traced: the fold between the two encoded words disappears with their separator, and the
    // blank before "aus" comes from the underscore inside the second word. At the next fold just
    // the CRLF goes, so its tab stays before Brandenburg.
    EXPECT_EQ(h->subject, "Grüße aus Berlin und\tBrandenburg");
    EXPECT_EQ(h->to, (Strings{"a@example.org", "B <b@example.org>"}));
    EXPECT_EQ(h->references, (Strings{"p0@example.org", "p1@example.org"}));
    EXPECT_EQ(h->message_id, "m1@example.org");
}

TEST(ParseFetchHeaders, NotAHeaderOrDefaults) {
    EXPECT_EQ(parse_fetch_headers({"* 4 EXISTS", {}}), std::nullopt);
    // A FETCH answer without a UID cannot be tied to a message and gives no header, although its
    // flags are readable.
    EXPECT_EQ(parse_fetch_headers({R"(* 4 FETCH (FLAGS (\Seen)))", {}}), std::nullopt);

    const auto bare = parse_fetch_headers({R"(* 4 FETCH (UID 9 FLAGS (\Flagged) RFC822.SIZE 99999999999))", {}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->uid, 9u);
    EXPECT_TRUE(bare->flagged);
    // 99999999999 exceeds 4294967295, the largest 32-bit value. The size is left unset while the
    // uid and flags of the same line are still used.
    EXPECT_EQ(bare->size, std::nullopt);
    EXPECT_EQ(bare->subject, "(kein Betreff)");
    EXPECT_EQ(bare->from, "");
    EXPECT_EQ(bare->date, std::nullopt);

    const auto empty_subject = parse_fetch_headers(header_fetch("* 1 FETCH (UID 1 BODY[HEADER]", "Subject: \r\n\r\n"));
    ASSERT_TRUE(empty_subject);
    // Present but empty, in contrast to the missing field above, so the placeholder is not used.
    EXPECT_EQ(empty_subject->subject, "");
}

TEST(DateText, ZoneForms) {
    const struct {
        std::string date, out;
    } cases[] = {
        {"Tue, 5 Mar 2024 09:07:03 +0100", "2024-03-05T09:07:03+01:00"},
        {"Tue, 5 Mar 2024 09:07:03 +0000", "2024-03-05T09:07:03Z"},
        {"Tue, 5 Mar 2024 09:07:03 -0000", "2024-03-05T09:07:03Z"},
        {"Tue, 5 Mar 2024 09:07:03 -0430", "2024-03-05T09:07:03-04:30"},
        {"5 Mar 2024 23:59:59 +1345", "2024-03-05T23:59:59+13:45"},
    };
    for (const auto& c : cases) {
        // The dates go through the whole header listing and not through a date function alone, so
        // finding the field is covered as well. A zero offset of either sign is written as Z.
        const auto h = parse_fetch_headers(header_fetch("* 1 FETCH (UID 1 BODY[HEADER]", "Date: " + c.date + "\r\n\r\n"));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->date, c.out) << c.date;
    }
}

TEST(FormatAddress, Table) {
    EXPECT_EQ(format_address("Anna", "a@x"), "Anna <a@x>");
    EXPECT_EQ(format_address("", "a@x"), "a@x");
    EXPECT_EQ(format_address(std::nullopt, "a@x"), "a@x");
    // A name without an address is no usable entry, so there is no value; the reverse case falls
    // back to the bare address.
    EXPECT_EQ(format_address("Anna", std::nullopt), std::nullopt);
}

TEST(CalendarMethod, Table) {
    // A method given with the part wins over the calendar text. Otherwise the first METHOD: line
    // counts, trimmed and in upper case, so the second line's CANCEL is not reached. An empty
    // value after the colon is a result, the empty string, and differs from having no such line.
    const struct {
        std::optional<std::string> method;
        std::string ics;
        std::optional<std::string> out;
    } cases[] = {
        {"REQUEST", "METHOD:CANCEL", "REQUEST"},
        {std::nullopt, "BEGIN:VCALENDAR\r\nMETHOD:cancel\r\n", "CANCEL"},
        {std::nullopt, "  METHOD: reply \r\nMETHOD:CANCEL", "REPLY"},
        {std::nullopt, "method:REPLY", std::nullopt},
        {std::nullopt, "METHOD:", ""},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(calendar_method(c.method, c.ics), c.out) << c.ics;
    EXPECT_EQ(default_calendar_method(), "PUBLISH");
}

TEST(PlainTextToHtml, ExactForm) {
    // CRLF and a bare LF each give one <br/>.
    EXPECT_EQ(plain_text_to_html("a<b>&c\r\nd\n"), "<html><body>a&lt;b>&c<br/>d<br/></body></html>");
    EXPECT_EQ(plain_text_to_html(""), "<html><body></body></html>");
}

TEST(HtmlToPlainText, Table) {
    // Blank runs collapse outside <pre> and are kept inside it, where CRLF becomes LF. Code point
    // 0 and the lone surrogate D800 turn into U+FFFD, while 99999999 lies above the Unicode range
    // and is left as typed, like an unknown entity. A tag cut off at the end is dropped.
    const struct {
        std::string html, text;
    } cases[] = {
        {"<p>a</p><p>b</p>", "a\n\nb"},
        {"x<br>y<br/>z", "x\ny\nz"},
        {"  many \n spaces  ", "many spaces"},
        {"&lt;tag&gt; &amp; &quot;q&quot; &#65;&#x42; &unknown;", "<tag> & \"q\" AB &unknown;"},
        {"<style>a{}</style><script>x<y</script>ok", "ok"},
        {"<!-- hidden -->shown", "shown"},
        {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
        {"cut <b", "cut"},
        {"<p>x</p><pre>  a\r\n    b</pre>y", "x\n\n  a\n    b\ny"},
        {"&#0;&#xD800;&#99999999;", "\xEF\xBF\xBD\xEF\xBF\xBD&#99999999;"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_plain_text(c.html), c.text) << c.html;
}

TEST(AttachmentFields, SmallMessages) {
    // Puts the headers under test on the second part, after a plain text part that takes the role
    // of the body. The tested part is then attachment 0 in each case, and its content is the three
    // bytes xyz.
    const auto one_part = [](const std::string& part_headers) {
        return "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
               "--b\r\n" + part_headers + "\r\nxyz\r\n--b--\r\n";
    };
    // A file name that is given but empty stays empty; "anhang" is used when none is found.
    // Parameter names respect case, so Name= is not read, whereas the value Inline is matched in
    // any case. With two Content-ID fields the last one counts. An image with a content id and no
    // disposition is inline when it has no name, but not when it has one.
    const struct {
        std::string headers;
        std::string filename, mime_type;
        std::optional<std::string> content_id;
        bool inline_;
    } cases[] = {
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"\"\r\n", "", "application/pdf",
         std::nullopt, false},
        {"Content-Type: application/pdf; name=\"\"\r\nContent-Disposition: attachment\r\n", "", "application/pdf",
         std::nullopt, false},
        {"Content-Type: image/gif\r\nContent-ID: <a@x>\r\nContent-ID: <b@x>\r\n", "anhang", "image/gif", "b@x", true},
        {"Content-Type: image/gif\r\nContent-ID: <<c@x>>\r\nContent-Disposition: attachment; filename=c.gif\r\n",
         "c.gif", "image/gif", "c@x", false},
        {"Content-Type: image/gif; name=n.gif\r\nContent-ID: <d@x>\r\n", "n.gif", "image/gif", "d@x", false},
        {"Content-Type: application/zip\r\nContent-Disposition: Inline; filename=z.zip\r\n", "z.zip",
         "application/zip", std::nullopt, true},
        {"Content-Type: Application/X-Thing; Name=upper.bin\r\nContent-Disposition: attachment\r\n", "anhang",
         "Application/X-Thing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto b = parse_message(1, one_part(c.headers), MessageFlags{}, std::nullopt);
        ASSERT_TRUE(b.ok()) << c.headers;
        ASSERT_EQ(b->attachments.size(), 1u) << c.headers;
        const auto& a = b->attachments[0];
        EXPECT_EQ(a.part_id, "0");
        EXPECT_EQ(a.filename, c.filename) << c.headers;
        EXPECT_EQ(a.mime_type, c.mime_type) << c.headers;
        EXPECT_EQ(a.content_id, c.content_id) << c.headers;
        EXPECT_EQ(a.inline_, c.inline_) << c.headers;
        EXPECT_EQ(a.size, 3u) << c.headers;
        EXPECT_EQ(b->text, "body");
    }
}

TEST(ParseMessage, MissingSubjectAndBareAddresses) {
    const std::string raw =
        "From: <only@example.org>\r\nReply-To: x@example.org, \"\" <y@example.org>\r\nBcc: Z <z@example.org>\r\n"
        "\r\nhello\r\n";
    auto b = parse_message(3, raw, MessageFlags{}, std::nullopt);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->subject, "(kein Betreff)");
    EXPECT_EQ(b->from, "only@example.org");
    // An empty quoted name counts as no name, so just the address is left.
    EXPECT_EQ(b->reply_to, (Strings{"x@example.org", "y@example.org"}));
    EXPECT_EQ(b->bcc, Strings{"Z <z@example.org>"});
    // The final line break stays here because no boundary follows; in a multipart message the
    // break before the boundary belongs to the boundary.
    EXPECT_EQ(b->text, "hello\r\n");
    EXPECT_EQ(b->html, "<html><body>hello<br/></body></html>");
    EXPECT_EQ(b->list_unsubscribe, std::nullopt);
    EXPECT_TRUE(b->attachments.empty());
}

TEST(ParseMessage, LaterTextPartsJoinTheBodyAndNamedOnesAreFiles) {
    const std::string raw =
        "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nfooter\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename=notes.txt\r\n\r\nnotes\r\n"
        "--b\r\nContent-Type: text/html; name=page.html\r\n\r\n<p>page</p>\r\n--b--\r\n";
    auto b = parse_message(1, raw, MessageFlags{}, std::nullopt);
    ASSERT_TRUE(b.ok());
    // The footer without a file name follows the body, in the text and in
    // its HTML form alike; the parts with a file name are files.
    EXPECT_EQ(b->text, "body\r\nfooter");
    EXPECT_EQ(b->html, "<html><body>body<br/>footer</body></html>");
    ASSERT_EQ(b->attachments.size(), 2u);
    EXPECT_EQ(b->attachments[0].filename, "notes.txt");
    EXPECT_TRUE(b->attachments[0].inline_);
    EXPECT_EQ(b->attachments[1].filename, "page.html");
    EXPECT_EQ(attachment_by_index(raw, 0).value_or(""), "notes");
    EXPECT_EQ(attachment_by_index(raw, 1).value_or(""), "<p>page</p>");
}

TEST(ParseMessage, ListFooterAndTextAfterAnInlineImage) {
    const auto b = parsed("list-footer.eml");
    EXPECT_EQ(b.text,
              "Hallo Liste,\r\nhier ein Bild:\r\n"
              "und der Text danach, sch\xC3\xB6n.\r\n"
              "--\r\nListe mailing list -- unsubscribe: list-leave@example.org");
    // Because the message has an HTML part, each plain text part gets a small document of its own
    // and the pieces follow one another in message order.
    EXPECT_EQ(b.html,
              "<p>Hallo Liste,</p><p>hier ein Bild:</p>"
              "<html><body>und der Text danach, sch\xC3\xB6n.</body></html>"
              "<html><body>--<br/>Liste mailing list -- unsubscribe: list-leave@example.org</body></html>");
    ASSERT_EQ(b.attachments.size(), 2u);
    EXPECT_EQ(b.attachments[0].content_id, "bild@x");
    EXPECT_EQ(b.attachments[1].mime_type, "image/png");
    EXPECT_TRUE(b.attachments[1].inline_);
}

TEST(ParseMessage, NoTextIsLost) {
    // Two rules explain the expected HTML. Without an HTML part it is one document made from the
    // joined text; with one, each plain part is wrapped by itself and set beside the original
    // HTML. In the text form pieces are joined by CRLF, and an HTML part contributes its plain
    // rendition. Multiparts that cannot be split are shown as text, and so are no attachments.
    const struct {
        const char* name;
        std::string content_type, body;
        std::string text;
        std::optional<std::string> html;
        std::size_t attachments;
    } cases[] = {
        {"text after an inline image", "multipart/mixed; boundary=b",
         "--b\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
         "--b\r\nContent-Type: image/gif\r\nContent-Disposition: inline\r\n\r\nGIF\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nmore\r\n--b--\r\n",
         "Hello\r\nmore", "<html><body>Hello<br/>more</body></html>", 1},
        {"an HTML footer after plain text", "multipart/mixed; boundary=b",
         "--b\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n<b>footer</b>\r\n--b--\r\n",
         "Hello\r\nfooter", "<html><body>Hello</body></html><b>footer</b>", 0},
        {"a footer after alternatives", "multipart/mixed; boundary=b",
         "--b\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
         "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>rich</p>\r\n--a--\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nfooter\r\n--b--\r\n",
         "plain\r\nfooter", "<p>rich</p><html><body>footer</body></html>", 0},
        {"a second alternative is another rendition, not lost text", "multipart/alternative; boundary=a",
         "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a\r\nContent-Type: text/plain\r\n\r\nplain again\r\n--a--\r\n",
         "plain", "<html><body>plain</body></html>", 0},
        // GMime keeps what it could not split with LF line ends.
        {"multipart without a boundary parameter", "multipart/mixed", "raw line 1\r\nraw line 2\r\n",
         "raw line 1\nraw line 2\n", "<html><body>raw line 1<br/>raw line 2<br/></body></html>", 0},
        {"a boundary that never appears", "multipart/mixed; boundary=zz", "text\r\n--yy\r\nx\r\n",
         "text\n--yy\nx\n", "<html><body>text<br/>--yy<br/>x<br/></body></html>", 0},
        {"only a closing boundary", "multipart/alternative; boundary=zz", "before\r\n--zz--\r\nafter\r\n",
         "before\r\nafter\n", "<html><body>before<br/>after<br/></body></html>", 0},
        {"an unsplit multipart after text", "multipart/mixed; boundary=b",
         "--b\r\nContent-Type: text/plain\r\n\r\na\r\n"
         "--b\r\nContent-Type: multipart/related\r\n\r\nK\xF6ln raw\r\n--b--\r\n",
         "a\r\nK\xC3\xB6ln raw", "<html><body>a<br/>K\xC3\xB6ln raw</body></html>", 0},
    };
    for (const auto& c : cases) {
        // Adds the case name to each failure in this round, since the checks themselves print just
        // the differing values.
        SCOPED_TRACE(c.name);
        const std::string raw = "From: a@example.org\r\nContent-Type: " + c.content_type + "\r\n\r\n" + c.body;
        auto b = parse_message(1, raw, MessageFlags{}, std::nullopt);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b->text, c.text);
        EXPECT_EQ(b->html, c.html);
        EXPECT_EQ(b->attachments.size(), c.attachments);
    }
}

TEST(ParseMessage, BodyCharsetFallbacks) {
    const auto body_text = [](const std::string& content_type, const std::string& bytes) {
        const std::string raw = "From: a@example.org\r\nContent-Type: " + content_type + "\r\n\r\n" + bytes;
        auto b = parse_message(1, raw, MessageFlags{}, std::nullopt);
        // Not fatal, because the lambda returns a value; a failed parse gives an empty text that
        // then misses the expected one.
        EXPECT_TRUE(b.ok());
        return b.ok() ? b->text : std::string();
    };
    // A known charset is followed, and bytes invalid in it become U+FFFD. With a missing or
    // unknown charset the bytes are read as UTF-8 if they are valid, otherwise as a single-byte
    // Western charset: F6 becomes ö, while C3 B6 is already ö and is not converted twice.
    const struct {
        std::string content_type, bytes, text;
    } cases[] = {
        {"text/plain; charset=utf-8", "K\xC3\xB6ln \xFF ok", "K\xC3\xB6ln \xEF\xBF\xBD ok"},
        {"text/plain", "K\xF6ln", "K\xC3\xB6ln"},
        {"text/plain; charset=x-unknown-charset", "K\xF6ln", "K\xC3\xB6ln"},
        {"text/plain; charset=x-unknown-charset", "K\xC3\xB6ln", "K\xC3\xB6ln"},
        {"text/plain; charset=iso-8859-15", "\xA4 5", "\xE2\x82\xAC 5"},
        {"text/plain; charset=us-ascii", "plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_text(c.content_type, c.bytes), c.text) << c.content_type;
}

TEST(ParseMessage, WorkerThreadsParseAtOnce) {
    // Each call makes its own parser; the library's shared set-up happens once.
    const std::string raw = sample("attachments.eml");
    // Parsed with the same uid, 7, and no announced size, as the threads do, so the bodies can be
    // compared as a whole.
    const auto expected = parsed("attachments.eml");
    std::vector<std::thread> threads;
    // One counter per thread: different elements of this vector may be written at the same time
    // without a lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The counter t is captured by value because the loop changes it while the threads run;
        // the rest is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto b = parse_message(7, raw, MessageFlags{}, std::nullopt);
                if (!b.ok() || !(*b == expected)) ++mismatches[t];
            }
        });
    }
    // The counters may be read just after all the joins.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(HostileAddresses, NestedGroupsInTheHeaderListing) {
    const std::string deep = nested_groups(33000);  // some 66 KB
    // Three placements of the same value: alone on its line, folded into lines of 76 bytes, and
    // after an ordinary address.
    const std::string headers = "From: " + deep + "\r\nTo: " + folded(deep, "\r\n\t") + "\r\nCc: a@example.org, " +
                                deep + "\r\nSubject: hi\r\n\r\n";
    on_small_stack([&] {
        const auto h = parse_fetch_headers(header_fetch("* 1 FETCH (UID 8 BODY[HEADER]", headers));
        ASSERT_TRUE(h);
        // Each field as written, unfolded: GMime's form of a value it reads
        // as one word.
        EXPECT_EQ(h->from, deep);
        EXPECT_EQ(h->to, Strings{folded(deep, "\t")});
        // The readable first address is not split off: the bound applies to the whole field, which
        // becomes a single entry.
        EXPECT_EQ(h->cc, Strings{"a@example.org, " + deep});
        EXPECT_EQ(h->subject, "hi");
    });
}

TEST(HostileAddresses, NestedGroupsInAMessage) {
    // Everywhere GMime reads address fields of its own accord: the message's
    // header block, an attached message's; and a body line of that form,
    // which must come out as it was written.
    const std::string deep = nested_groups(33000);
    const std::string inner = "From: inner@example.org\r\nCc: " + deep + "\r\nSubject: inner\r\n\r\ninner body\r\n";
    // The outer Cc field is written with a blank before its colon and must still be found, as the
    // check on cc below shows. Around the deep fields stand ordinary ones, which have to be read
    // as usual.
    const std::string raw = "From: a@example.org\r\nTo: " + folded(deep, "\r\n\t") +
                            "\r\nCC :" + deep + "\r\nReply-To: r@example.org\r\nSubject: deep\r\n"
                            "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                            "--b\r\nContent-Type: text/plain\r\n\r\nline one\r\nTo: " + deep + "\r\n"
                            "--b\r\nContent-Type: message/rfc822\r\nContent-ID: <m@x>\r\n\r\n" + inner +
                            "--b--\r\n";
    on_small_stack([&] {
        auto b = parse_message(4, raw, MessageFlags{}, std::nullopt);
        // The error text is evaluated just when the check fails, so it is not asked of a
        // successful result.
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_EQ(b->from, "a@example.org");
        EXPECT_EQ(b->to, Strings{folded(deep, "\t")});
        EXPECT_EQ(b->cc, Strings{deep});
        EXPECT_EQ(b->reply_to, Strings{"r@example.org"});
        EXPECT_EQ(b->subject, "deep");
        // This To: line stands in the body, not in a header block, so it must pass through
        // unchanged even though it looks like an address field.
        EXPECT_EQ(b->text, "line one\r\nTo: " + deep);
        ASSERT_EQ(b->attachments.size(), 1u);
        EXPECT_EQ(b->attachments[0].mime_type, "message/rfc822");
        // The attached message keeps its field as written (GMime writes LF).
        const std::string attached = attachment(raw, 0);
        EXPECT_NE(attached.find("\nCc: " + deep + "\n"), std::string::npos) << attached.substr(0, 200);
        // Listing, lookup by index and lookup by content id must all deliver the same bytes for
        // the attached message.
        EXPECT_EQ(b->attachments[0].size, attached.size());
        EXPECT_EQ(attachment_by_content_id(raw, "m@x").value_or(""), attached);
    });
}

TEST(HostileStructure, DeepNestingParsesOnASmallStack) {
    const std::size_t depth = 10000;
    // Each level opens a boundary of its own, b0 to b9999, and none is closed, so the innermost
    // leaf lies under all of them.
    std::string multiparts = "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    for (std::size_t i = 1; i < depth; ++i)
        multiparts += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n";
    multiparts += "--b" + std::to_string(depth - 1) + "\r\n\r\nleaf\r\n";
    std::string messages = "From: a@example.org\r\n";
    // The blank line ends one header block, and "Subject: s" begins that of the message inside.
    // The next round's Content-Type continues that same block, which is how each round adds one
    // level.
    for (std::size_t i = 0; i < depth; ++i) messages += "Content-Type: message/rfc822\r\n\r\nSubject: s\r\n";
    messages += "\r\nleaf\r\n";
    std::string alternating = "From: a@example.org\r\n";
    // Each round adds two levels, a multipart and a message within it, so both kinds of container
    // take turns.
    for (std::size_t i = 0; i < depth; ++i)
        alternating += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
                       "\r\nContent-Type: message/rfc822\r\n\r\nSubject: s\r\n";
    alternating += "\r\nleaf\r\n";
    // Pointers, so that the long strings are not copied into the list.
    for (const std::string* raw : {&multiparts, &messages, &alternating}) {
        on_small_stack([&] {
            auto b = parse_message(1, *raw, MessageFlags{}, std::nullopt);
            ASSERT_TRUE(b.ok());
            // The lookups go through the raw message again, so they too have to manage the depth
            // on the small stack.
            for (std::size_t i = 0; i < b->attachments.size(); ++i) EXPECT_TRUE(attachment_by_index(*raw, i).ok());
            // An id that matches nothing keeps the search from ending early at a hit.
            EXPECT_FALSE(attachment_by_content_id(*raw, "none").ok());
        });
    }
}
