// The MIME form of outgoing records: header order and values, the part tree
// with its parameters and dispositions, re-read with GMime.
#include "mail/compose/mime_builder.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace halvrin::mail {
namespace {

// 2026-03-05 07:08:09 UTC, a Thursday.
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1772694489));

// Passing std::nullopt gives an account without a display name. The part of the email after the @
// also ends up in generated message ids.
AccountConfig account(std::optional<std::string> display_name = "Ana Example") {
    AccountConfig a;
    a.id = "acc";
    a.email = "ana@example.org";
    a.display_name = std::move(display_name);
    return a;
}

// The base message that each case alters. Its fixed id keeps the output predictable, and its body
// ends in a bare LF, so the expected "Hi Bob\r\n" also shows the line end being converted.
OutgoingMessage simple() {
    OutgoingMessage m;
    m.to = {"bob@example.net"};
    m.subject = "Hello";
    m.body_text = "Hi Bob\n";
    m.message_id = "<fixed.1@example.org>";
    return m;
}

// Owns one reference to the parsed message. The part tree and strings read from `msg` are
// borrowed, so this object must outlive their use.
struct Parsed {
    GMimeMessage* msg = nullptr;
    explicit Parsed(const std::string& raw) {
        // GMime has to be initialised before its first use. The function-local static does it
        // once, on the first Parsed, and the comma expression only supplies a value to store.
        static bool once = (g_mime_init(), true);
        (void)once;
        GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
        GMimeParser* p = g_mime_parser_new_with_stream(s);
        // The result is null when the bytes cannot be parsed as a message, so the destructor tests
        // it and the table test asserts it before walking the tree.
        msg = g_mime_parser_construct_message(p, nullptr);
        g_object_unref(p);
        g_object_unref(s);
    }
    ~Parsed() {
        if (msg) g_object_unref(msg);
    }
    std::string header(const char* name) const {
        const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
        return v ? v : "(none)";
    }
};

// The names of the message's header section in the order written.
std::vector<std::string> header_names(const std::string& raw) {
    std::vector<std::string> out;
    // Walks the CRLF-ended lines and stops at the blank line that closes the header section, where
    // `end` equals `start`. Body lines are therefore never taken for headers.
    for (std::size_t start = 0, end; (end = raw.find("\r\n", start)) != std::string::npos && end > start;
         start = end + 2) {
        // A line that begins with a blank or tab continues a folded header and has no name of its
        // own.
        if (raw[start] == ' ' || raw[start] == '\t') continue;
        out.push_back(raw.substr(start, raw.find(':', start) - start));
    }
    return out;
}

// Writing the data wrapper to a stream undoes the transfer encoding, so callers compare the real
// content and not its base64 or quoted-printable form.
std::string content_of(GMimePart* part) {
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), out);
    GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // The explicit length keeps NUL bytes, which the PDF case contains. The copy has to be made
    // before the unref below, because the byte array belongs to the stream.
    std::string s(reinterpret_cast<const char*>(b->data), b->len);
    g_object_unref(out);
    return s;
}

// A compact picture of the part tree: type, parameters other than the
// boundary, disposition, file name, Content-ID and the decoded content of
// leaf parts, e.g. "multipart/alternative(text/plain;charset=utf-8{Hi},...)".
std::string tree(GMimeObject* o) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    std::string s = std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
    GMimeParamList* params = g_mime_content_type_get_parameters(ct);
    // Parameters are added in the order they stand in the message, so an expected string such as
    // ";method=REQUEST;charset=utf-8" checks their order too.
    for (int i = 0; i < g_mime_param_list_length(params); ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
        // The boundary is a delimiter chosen when the message is built and tells nothing about its
        // structure, so the expected strings leave it out.
        if (std::string(g_mime_param_get_name(p)) == "boundary") continue;
        s += std::string(";") + g_mime_param_get_name(p) + "=" + g_mime_param_get_value(p);
    }
    // A multipart returns from this branch with its children in parentheses, so a disposition on
    // the multipart itself would not show in the picture.
    if (GMIME_IS_MULTIPART(o)) {
        s += "(";
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i) {
            if (i) s += ",";
            s += tree(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
        }
        return s + ")";
    }
    if (const char* d = g_mime_object_get_disposition(o)) s += std::string(" [") + d + "]";
    if (GMIME_IS_PART(o)) {
        // GMime also takes a file name from the Content-Type's name parameter. Asking for a
        // Content-Disposition as well keeps such a name out of the picture for parts that have no
        // disposition.
        if (const char* f = g_mime_part_get_filename(GMIME_PART(o)); f && g_mime_object_get_content_disposition(o)) {
            s += std::string(" file=") + f;
        }
        // GMime gives the id without its angle brackets, so "<logo@x>" and "pic1" both appear
        // bare.
        if (const char* cid = g_mime_part_get_content_id(GMIME_PART(o))) s += std::string(" cid=") + cid;
        std::string body = content_of(GMIME_PART(o));
        s += "{" + body + "}";
    }
    return s;
}

// Compares the whole message byte for byte, which fixes the header order, the quoting of the name,
// the unpadded day in the date and the CRLF at the end of the body.
TEST(BuildMimeMessage, PlainMessageIsWrittenExactly) {
    auto built = build_mime_message_at(account(), simple(), kWhen);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->message_id, "<fixed.1@example.org>");
    EXPECT_EQ(built->raw,
              "From: \"Ana Example\" <ana@example.org>\r\n"
              "To: <bob@example.net>\r\n"
              "Subject: Hello\r\n"
              "Message-ID: <fixed.1@example.org>\r\n"
              "Date: Thu, 5 Mar 2026 07:08:09 +0000\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "Hi Bob\r\n");
}

// `change` is a plain function pointer, so the lambdas in the table cannot capture anything. Each
// one receives a fresh copy of the message from `simple()`.
struct TreeCase {
    const char* name;
    void (*change)(OutgoingMessage&);
    std::vector<std::string> headers;  // in order
    std::string tree;
};

// The header list of a message that is one text part: the transfer encoding stands at the top
// level because the message itself is the leaf.
const std::vector<std::string> kBasic = {"From", "To", "Subject", "Message-ID", "Date", "MIME-Version", "Content-Type",
                                         "Content-Transfer-Encoding"};
// The same list for a multipart message, which has no transfer encoding at the top, as each leaf
// part declares its own.
const std::vector<std::string> kMulti = {"From", "To", "Subject", "Message-ID", "Date", "MIME-Version", "Content-Type"};

TEST(BuildMimeMessage, HeaderOrderAndPartTree) {
    // The rows go from a single part to the full nesting: text, html and calendar share a
    // multipart/alternative, and attachments wrap that in a multipart/mixed. Without html or
    // calendar, the text part stands directly inside the mixed part. The calendar method is
    // trimmed and put in upper case, so "request " becomes REQUEST.
    const std::vector<TreeCase> cases = {
        {"plain", [](OutgoingMessage&) {}, kBasic, "text/plain;charset=utf-8{Hi Bob\r\n}"},
        {"html wins over body_html",
         [](OutgoingMessage& m) {
             // Both html fields are set to different texts so that the expected tree shows which
             // one is used.
             m.body_html = "<p>old</p>";
             m.html = "<p>new</p>";
         },
         kMulti, "multipart/alternative(text/plain;charset=utf-8{Hi Bob\r\n},text/html;charset=utf-8{<p>new</p>})"},
        {"body_html alone", [](OutgoingMessage& m) { m.body_html = "<b>x</b>"; }, kMulti,
         "multipart/alternative(text/plain;charset=utf-8{Hi Bob\r\n},text/html;charset=utf-8{<b>x</b>})"},
        {"calendar invitation",
         [](OutgoingMessage& m) { m.calendar = CalendarPayload{"request ", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"}; },
         kMulti,
         "multipart/alternative(text/plain;charset=utf-8{Hi Bob\r\n},"
         "text/calendar;method=REQUEST;charset=utf-8{BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n})"},
        {"text, html, calendar and attachments",
         [](OutgoingMessage& m) {
             m.html = "<p>h</p>";
             m.calendar = CalendarPayload{"CANCEL", "X"};
             // The blanks around the base64 must be tolerated. "AAEC/w==" decodes to the bytes 00
             // 01 02 ff, and the expected string gives its length of 4 because it starts with a
             // NUL.
             m.attachments.push_back({"report.pdf", "application/pdf", " AAEC/w== ", std::nullopt});
             // A content id turns the attachment into an inline part without a file name. This id
             // comes with angle brackets and the next one without, and both are accepted.
             m.attachments.push_back({"logo.png", "image/png", "iVBO", "<logo@x>"});
             m.attachments.push_back({"pic.gif", "image/gif", "R0lG", "pic1"});
         },
         kMulti,
         "multipart/mixed(multipart/alternative(text/plain;charset=utf-8{Hi Bob\r\n},text/html;charset=utf-8{<p>h</p>},"
         "text/calendar;method=CANCEL;charset=utf-8{X}),"
         "application/pdf [attachment] file=report.pdf{" + std::string("\x00\x01\x02\xff", 4) + "},"
         "image/png [inline] cid=logo@x{\x89PN},image/gif [inline] cid=pic1{GIF})"},
        {"empty contentId is a plain attachment",
         [](OutgoingMessage& m) { m.attachments.push_back({"a.txt", "text/plain", "eA==", ""}); }, kMulti,
         "multipart/mixed(text/plain;charset=utf-8{Hi Bob\r\n},text/plain [attachment] file=a.txt{x})"},
        {"reply with references, cc, reply-to and priority",
         [](OutgoingMessage& m) {
             m.cc = {"c@example.net"};
             m.reply_to = {"r@example.net"};
             m.in_reply_to = "<orig@x>";
             // One reference has brackets and one has none. Only the header names are compared
             // here; the bracketing of the values is checked in the HeaderValues test.
             m.references = {"<a@x>", "b@x"};
             // The priority is matched exactly: "high" adds X-Priority and Importance, while the
             // "High" of the next row adds neither.
             m.priority = "high";
         },
         {"From", "To", "Subject", "Message-ID", "Cc", "Reply-To", "In-Reply-To", "References", "X-Priority",
          "Importance", "Date", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"},
         "text/plain;charset=utf-8{Hi Bob\r\n}"},
        {"priority other than high or low adds nothing", [](OutgoingMessage& m) { m.priority = "High"; }, kBasic,
         "text/plain;charset=utf-8{Hi Bob\r\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingMessage m = simple();
        c.change(m);
        auto built = build_mime_message_at(account(), m, kWhen);
        ASSERT_TRUE(built) << built.error();
        Parsed p(built->raw);
        // An assertion and not an expectation, because the tree comparison below would use the
        // null message.
        ASSERT_NE(p.msg, nullptr);
        EXPECT_EQ(header_names(built->raw), c.headers);
        EXPECT_EQ(tree(g_mime_message_get_mime_part(p.msg)), c.tree);
        // The first "\n\r\n" must be the tail of the first "\r\n\r\n". If the blank line starts at
        // offset 300, the shorter pattern is found at 301, and 301 - 1 gives 300 again.
        EXPECT_EQ(built->raw.find("\r\n\r\n"), built->raw.find("\n\r\n") - 1);  // CRLF line ends
        // The first LF must directly follow a CR, so the first line does not end in a bare LF.
        // Later line ends are not covered by this check.
        EXPECT_EQ(built->raw.find('\n'), built->raw.find("\r\n") + 1);
    }
}

// Reads the values from the raw text and not through GMime, which would decode them and hide the
// quoting and escaping under test.
TEST(BuildMimeMessage, HeaderValues) {
    struct Case {
        const char* name;
        // Each case brings its own account because the display name is part of what varies.
        AccountConfig account;
        void (*change)(OutgoingMessage&);
        const char* header;
        std::string value;  // as written, unfolded
    };
    // The From rows cover three outcomes. The account's own address, compared without regard to
    // case or outer blanks, keeps the display name. A listed alias is used with an empty name. Any
    // other text, a name-addr form included, falls back to the account's address. Line breaks are
    // removed from subjects and names, so "a\r\nBcc: x@y" stays one header line.
    const std::vector<Case> cases = {
        {"no display name", account(std::nullopt), [](OutgoingMessage&) {}, "From", "\"\" <ana@example.org>"},
        {"quotes and backslashes in the name", account("A \"B\" \\ C"), [](OutgoingMessage&) {}, "From",
         "\"A \\\"B\\\" \\\\ C\" <ana@example.org>"},
        {"from in other case keeps the name", account(),
         [](OutgoingMessage& m) { m.from = " ANA@Example.org "; }, "From", "\"Ana Example\" <ANA@Example.org>"},
        {"alias drops the name", account(), [](OutgoingMessage& m) { m.from = "alias@example.org"; }, "From",
         "\"\" <alias@example.org>"},
        {"an address the account does not own is not used", account(),
         [](OutgoingMessage& m) { m.from = "ceo@elsewhere.example"; }, "From", "\"Ana Example\" <ana@example.org>"},
        {"name-addr from falls back to the account", account(),
         [](OutgoingMessage& m) { m.from = "Eve <eve@evil.example>"; }, "From", "\"Ana Example\" <ana@example.org>"},
        {"empty to", account(), [](OutgoingMessage& m) { m.to.clear(); }, "To", ""},
        {"several recipients", account(), [](OutgoingMessage& m) { m.to = {"a@x", "b@y"}; }, "To", "<a@x>, <b@y>"},
        {"in-reply-to brackets", account(), [](OutgoingMessage& m) { m.in_reply_to = "<<p@x>>"; }, "In-Reply-To",
         "<p@x>"},
        {"references", account(), [](OutgoingMessage& m) { m.references = {"<a@x>", "b@x", "<>"}; }, "References",
         "<a@x> <b@x> <>"},
        {"low priority", account(), [](OutgoingMessage& m) { m.priority = "low"; }, "X-Priority", "5 (Lowest)"},
        {"low importance", account(), [](OutgoingMessage& m) { m.priority = "low"; }, "Importance", "Low"},
        {"message id trimmed", account(), [](OutgoingMessage& m) { m.message_id = "  <given@id.example>\t"; },
         "Message-ID", "<given@id.example>"},
        {"line breaks never reach the subject", account(),
         [](OutgoingMessage& m) { m.subject = "a\r\nBcc: x@y\r\n"; }, "Subject", "aBcc: x@y"},
        {"line breaks never reach the name", account("Ana\r\nBcc: x@y"), [](OutgoingMessage&) {}, "From",
         "\"AnaBcc: x@y\" <ana@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingMessage m = simple();
        c.change(m);
        const std::vector<std::string> aliases = {"alias@example.org"};
        auto built = build_mime_message_at(c.account, m, kWhen, aliases);
        ASSERT_TRUE(built) << built.error();
        std::string raw = built->raw;
        // Unfold, then find the header line.
        for (std::size_t at; (at = raw.find("\r\n\t")) != std::string::npos;) raw.replace(at, 3, " ");
        // The leading CRLF ties the match to the start of a line. Without it, "To: " would also be
        // found inside "Reply-To: ".
        const std::string key = std::string("\r\n") + c.header + ": ";
        // The first header has no line break before it, so one is added to let the same key find
        // From.
        const std::string padded = "\r\n" + raw;
        const auto at = padded.find(key);
        ASSERT_NE(at, std::string::npos) << raw;
        const auto end = padded.find("\r\n", at + key.size());
        // Takes the text between the key and the next CRLF. For the case without recipients this
        // is empty, since the header is still written as "To: " with nothing after it.
        EXPECT_EQ(padded.substr(at + key.size(), end - at - key.size()), c.value);
    }
}

TEST(BuildMimeMessage, MessageIdChoice) {
    // Digits, a dot, 16 lower-case hex digits and the domain of the account's email. The domain
    // shows that the id was generated and not taken over.
    const std::regex generated(R"(<\d+\.[0-9a-f]{16}@example\.org>)");
    // None of these is usable as an id: they lack the angle brackets, lack the @, contain a blank
    // or are empty. Each must be replaced and not repaired.
    for (const char* given : {"abc", "<no-at-sign>", "x@y", "<a b@x>", "<>"}) {
        OutgoingMessage m = simple();
        m.message_id = given;
        auto built = build_mime_message_at(account(), m, kWhen);
        ASSERT_TRUE(built);
        EXPECT_TRUE(std::regex_match(built->message_id, generated)) << given << " -> " << built->message_id;
        // The id handed back and the id in the header must be the same one, or a caller that
        // stores the returned id could not find the message by it.
        EXPECT_NE(built->raw.find("Message-ID: " + built->message_id + "\r\n"), std::string::npos);
    }
    // The domain is what stands between the first and the second @, so "x@a@b" gives "a". An
    // address without an @ gives "localhost", and one that ends in @ gives an empty domain.
    EXPECT_TRUE(std::regex_match(message_id_domain("x@a@b"), std::regex(R"(<\d+\.[0-9a-f]{16}@a>)")));
    EXPECT_TRUE(std::regex_match(message_id_domain("nobody"), std::regex(R"(<\d+\.[0-9a-f]{16}@localhost>)")));
    EXPECT_TRUE(std::regex_match(message_id_domain("x@"), std::regex(R"(<\d+\.[0-9a-f]{16}@>)")));
    // Two calls with the same address must differ, so the part before the @ cannot depend on the
    // address alone.
    EXPECT_NE(message_id_domain("a@b"), message_id_domain("a@b"));
}

// The id fixed before a send is tried is the one the built message carries,
// and building with it changes nothing: every attempt goes out with it.
TEST(BuildMimeMessage, OutgoingMessageIdIsTheHeadersAndStaysSo) {
    AccountConfig odd = account();
    // A blank and a ">" in the domain would break an id that copied them as they are. The id made
    // for this account must still be one that the builder keeps unchanged.
    odd.email = "ana@ex ample>";
    for (const auto& [acc, given] : std::vector<std::pair<AccountConfig, std::optional<std::string>>>{
             {account(), std::nullopt}, {account(), "  <<kept@example.org>> "}, {account(), "abc"},
             {odd, std::nullopt}}) {
        OutgoingMessage m = simple();
        m.message_id = given;
        // The order matters: the id is chosen first, stored in the message, and only then is the
        // message built, as a sender that may try several times would do.
        const std::string id = outgoing_message_id(acc, m);
        m.message_id = id;
        auto built = build_mime_message_at(acc, m, kWhen);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->message_id, id) << given.value_or("(none)");
        EXPECT_NE(built->raw.find("Message-ID: " + id + "\r\n"), std::string::npos) << id;
        // Asking again with the chosen id already set must return it unchanged. A new id at this
        // point would make a second attempt look like a different message.
        EXPECT_EQ(outgoing_message_id(acc, m), id);
    }
    OutgoingMessage m = simple();
    m.message_id = "  <<kept@example.org>> ";
    // Outer blanks and doubled brackets are reduced to a single pair, while the id inside is kept.
    EXPECT_EQ(outgoing_message_id(account(), m), "<kept@example.org>");
}

TEST(BuildMimeMessage, NonAsciiTextSurvivesTheRoundTrip) {
    OutgoingMessage m = simple();
    m.subject = "Grüße aus Köln – ein ziemlich langer Betreff, der über die Zeilenbreite hinausgeht und gefaltet wird";
    // The run of 1200 characters is longer than the 998 that a mail line may hold, so the text
    // part needs a transfer encoding that breaks lines.
    m.body_text = "Schöne Grüße\n" + std::string(1200, 'x') + "\n";
    m.attachments.push_back({"Übersicht.txt", "text/plain", "eA==", std::nullopt});
    auto built = build_mime_message_at(account("Zoë Ünal"), m, kWhen);
    ASSERT_TRUE(built) << built.error();
    // `end - start` leaves out the CRLF, which matches how the limit of 998 is counted.
    for (std::size_t start = 0, end; (end = built->raw.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 998u) << "line too long";
    }
    // The loop variable is unsigned on purpose: where plain char is signed, bytes from 0x80 up
    // would be negative and pass the comparison.
    for (unsigned char c : built->raw) ASSERT_LT(c, 0x80) << "raw 8-bit byte in the message";
    Parsed p(built->raw);
    EXPECT_EQ(g_mime_message_get_subject(p.msg), m.subject);
    InternetAddressList* from = g_mime_message_get_from(p.msg);
    // Asserted because the next line reads the address at index 0.
    ASSERT_EQ(internet_address_list_length(from), 1);
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(from, 0)), "Zoë Ünal");
    // The attachment makes the top part a multipart/mixed, with the text at index 0 and the
    // attachment at index 1.
    GMimeObject* mixed = g_mime_message_get_mime_part(p.msg);
    GMimeObject* text = g_mime_multipart_get_part(GMIME_MULTIPART(mixed), 0);
    // Returns the text decoded to UTF-8 in a newly allocated string, which has to be released with
    // g_free.
    char* decoded = g_mime_text_part_get_text(GMIME_TEXT_PART(text));
    EXPECT_EQ(std::string(decoded), "Schöne Grüße\r\n" + std::string(1200, 'x') + "\r\n");
    g_free(decoded);
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(g_mime_multipart_get_part(GMIME_MULTIPART(mixed), 1))),
                 "Übersicht.txt");
}

// The position of the first CR not followed by LF or LF not preceded by CR.
std::size_t lone_line_break(const std::string& raw) {
    // Looks at each CR and LF with its neighbour. In "a\r\nb\n" the pair at 1 and 2 passes and the
    // LF at 4 is reported. A CR as the last byte counts as lone, and testing for the end first
    // keeps the look ahead within the string.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) return i;
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) return i;
    }
    return std::string::npos;
}

TEST(BuildMimeMessage, EveryTextPartHasCrlfLineEnds) {
    // A lone CR in a 7bit part would go out as it is: "\r.\r\n" ends the data
    // for a server that takes a lone CR as a line end.
    const std::string smuggle = "a\r.\r\nMAIL FROM:<x@y>\rb\nc";
    // What `smuggle` must become: each lone CR, lone LF and CRLF turns into exactly one CRLF. An
    // existing CRLF is not doubled, and the lone dot ends up on a line of its own.
    const std::string lines = "a\r\n.\r\nMAIL FROM:<x@y>\r\nb\r\nc";
    const struct {
        const char* name;
        std::string text;  // non-ASCII text takes another transfer encoding
    } cases[] = {{"ascii", smuggle}, {"non-ascii", smuggle + " \xC3\xA4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingMessage m = simple();
        m.body_text = c.text;
        m.html = "<p>" + c.text + "</p>";
        // Puts a lone CR after the first calendar line and a lone LF before the last, so the
        // calendar part is checked at both edges as well.
        m.calendar = CalendarPayload{"REQUEST", "BEGIN:VCALENDAR\r" + c.text + "\nEND:VCALENDAR"};
        auto built = build_mime_message_at(account(), m, kWhen);
        ASSERT_TRUE(built) << built.error();
        // Covers the whole message, including headers, boundaries and encoded parts, not just the
        // decoded texts compared below.
        EXPECT_EQ(lone_line_break(built->raw), std::string::npos) << built->raw;
        Parsed p(built->raw);
        GMimeObject* alt = g_mime_message_get_mime_part(p.msg);
        ASSERT_TRUE(GMIME_IS_MULTIPART(alt));
        // What the case adds to the shared text: nothing for "ascii", and a blank with one
        // two-byte character for the other, which must survive unchanged.
        const std::string tail = c.text.substr(smuggle.size());
        const std::vector<std::string> want = {lines + tail, "<p>" + lines + tail + "</p>",
                                               "BEGIN:VCALENDAR\r\n" + lines + tail + "\r\nEND:VCALENDAR"};
        // Asserted before the loop, which reads the parts by index in the order text, html,
        // calendar.
        ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(alt)), 3);
        for (int i = 0; i < 3; ++i) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(GMIME_MULTIPART(alt), i)));
            EXPECT_EQ(std::string(text), want[static_cast<std::size_t>(i)]) << i;
            g_free(text);
        }
    }
}

TEST(BuildMimeMessage, Errors) {
    struct Case {
        const char* name;
        void (*change)(OutgoingMessage&);
        std::string error;
    };
    // The messages are compared whole. In the first row the line break is symbol 10 at offset 4,
    // right after "AAAA": blanks around the data are accepted, but breaks inside it are not.
    // Control characters in an address are quoted as escapes, so the error text stays on one line.
    // The NUL row passes a length of 5 so that the string does not end at the NUL.
    const std::vector<Case> cases = {
        {"base64 broken into lines",
         [](OutgoingMessage& m) { m.attachments.push_back({"a.bin", "x/y", "AAAA\nAAAA", std::nullopt}); },
         "attachment a.bin: invalid base64: Invalid symbol 10, offset 4."},
        {"line break in a recipient", [](OutgoingMessage& m) { m.to = {"a@x\r\nBcc: evil@y"}; },
         "invalid address in To: \"a@x\\r\\nBcc: evil@y\""},
        {"name-addr in cc", [](OutgoingMessage& m) { m.cc = {"Bob <b@x>"}; }, "invalid address in Cc: \"Bob <b@x>\""},
        {"NUL in reply-to", [](OutgoingMessage& m) { m.reply_to = {std::string("r@x\0y", 5)}; },
         "invalid address in Reply-To: \"r@x\\0y\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingMessage m = simple();
        c.change(m);
        auto built = build_mime_message_at(account(), m, kWhen);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.error);
    }
}

TEST(FormatMailDate, Form) {
    using namespace std::chrono;
    // The epoch itself: the day has no leading zero, while the time fields are padded to two
    // digits.
    EXPECT_EQ(format_mail_date(system_clock::time_point(seconds(0))), "Thu, 1 Jan 1970 00:00:00 +0000");
    // The leap day of a year divisible by 400, which is a leap year although it is divisible by
    // 100.
    EXPECT_EQ(format_mail_date(system_clock::time_point(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 +0000");
    // The last second of a year, where an error of one second or a wrong zone offset would change
    // the day, month and year together.
    EXPECT_EQ(format_mail_date(system_clock::time_point(seconds(1798761599))), "Thu, 31 Dec 2026 23:59:59 +0000");
}

}  // namespace
}  // namespace halvrin::mail
