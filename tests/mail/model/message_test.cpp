/*
 * Holds the JSON form of the mail records to fixed texts, both in writing and in reading. Sample
 * values go through written() and come back through the matching reader, where they must compare
 * equal, so writer and reader have to change together. Tables of small JSON texts pin what a
 * reader accepts and which message it gives otherwise, with bare_error cutting off the position.
 * Records can be read from an object with named keys or from an array in field order, and the two
 * forms differ in what may be left out.
 */
#include "mail/model/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::mail {
namespace {

// Folds success and failure into one string, so a case needs a single comparison. The position
// suffix stays in, which the duplicate key check on Folder relies on.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

// The error without its position suffix.
template <class T>
std::string bare_error(const Result<T>& r) {
    if (r) return "ok";
    // Without a suffix find returns npos, and substr(0, npos) keeps the whole text, so an error
    // that has no position passes through unchanged.
    return r.error().substr(0, r.error().find(" at line "));
}

template <class T>
std::string written(const T& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// Values that strain the writer: the largest u32, non-ASCII text, quotes and control characters.
// flagged, answered and draft are not set and keep their defaults.
MessageHeader full_header() {
    MessageHeader h;
    h.uid = 4294967295u;
    // The literal is split before the e because a hex escape takes in each hex digit that follows;
    // unsplit, \x9F would swallow the e.
    h.subject = "Gr\xC3\xBC\xC3\x9F" "e \"quoted\"\n";
    h.from = "Ann <ann@example.org>";
    h.date = "2024-03-01T10:00:00-05:00";
    h.seen = true;
    h.has_attachments = true;
    h.size = 1234;
    h.message_id = "<m1@example.org>";
    h.in_reply_to = "<m0@example.org>";
    h.references = {"<a@x>", "<b@x>"};
    h.to = {"b@example.org"};
    h.cc = {"c@example.org", "d <d@example.org>"};
    h.forwarded = true;
    h.keywords = {"$Forwarded", "custom"};
    h.snippet = "hello\x1f";
    return h;
}

// from, cc, message_id and in_reply_to keep their defaults, so the round trip mixes filled and
// empty members.
MessageBody full_body() {
    MessageBody b;
    b.uid = 9;
    b.subject = "(kein Betreff)";
    b.to = {"a@x"};
    b.date = "2024-03-01T10:00:00Z";
    b.text = "line1\r\nline2";
    b.html = "<p>/</p>";
    // One attachment without a content id and one inline image with it cover both states of the
    // optional member.
    b.attachments = {{"0", "a.pdf", "application/pdf", 10, std::nullopt, false},
                     {"1", "logo.png", "image/png", 20, std::string("logo@x"), true}};
    b.references = {"<r@x>"};
    b.bcc = {"hidden@x"};
    b.reply_to = {"r@x"};
    // Some flags are true, so a reader that dropped the object and left the defaults would fail
    // the comparison.
    b.flags = {true, false, true, false, false, true};
    b.calendar_parts = {{"3", "REQUEST", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"}};
    b.list_unsubscribe = "<mailto:u@x>";
    b.size = 4096;
    return b;
}

TEST(Folder, WrittenFormAndRoundTrip) {
    Folder f;
    f.name = "INBOX";
    f.attributes = {"\\HasNoChildren"};
    // Optionals without a value are written as null, not left out. The attribute holds one
    // backslash; the two in the raw string are its JSON escape.
    EXPECT_EQ(written(f), R"({"name":"INBOX","delimiter":null,"attributes":["\\HasNoChildren"],)"
                          R"("unseen":0,"total":0,"special_use":null})");
    EXPECT_EQ(*folder_from_text(written(f)), f);
    f.delimiter = "/";
    f.unseen = 3;
    f.total = 4294967295u;
    f.special_use = "inbox";
    std::vector<Folder> list{f, Folder{"Archiv/2024", "/", {}, 0, 0, std::nullopt}};
    std::string out;
    serialize_folder_list(list, out);
    EXPECT_EQ(*folder_list_from_text(out), list);
    std::string empty;
    serialize_folder_list({}, empty);
    EXPECT_EQ(empty, "[]");
}

TEST(Folder, ReadingRules) {
    struct Case {
        const char* text;
        std::string result;
    };
    // Keys are matched by exact case, and unknown ones are skipped with whatever they contain. In
    // array form the elements up to attributes must be there and the rest may be absent: three
    // elements pass, two fail with their count. unseen may be left out, but null is no substitute
    // for a number.
    const Case cases[] = {
        {R"({"name":"A","attributes":[]})", "ok"},
        {R"({})", "missing field `name`"},
        {R"({"name":"A"})", "missing field `attributes`"},
        {R"(["A",null,[]])", "ok"},
        {R"(["A",null])", "invalid length 2, expected struct Folder with 6 elements"},
        {R"(["A"])", "invalid length 1, expected struct Folder with 6 elements"},
        {R"([])", "invalid length 0, expected struct Folder with 6 elements"},
        {R"(["A",null,[],0,0,null,1])", "trailing characters"},
        {R"({"name":"A","attributes":[],"unseen":null})", "invalid type: null, expected u32"},
        {R"({"name":"A","attributes":null})", "invalid type: null, expected a sequence"},
        {R"("x")", "invalid type: string \"x\", expected struct Folder"},
        {R"({"name":"A","attributes":[],"Name":5,"extra":{"deep":[1,{"x":null}]}})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(bare_error(folder_from_text(c.text)), c.result) << c.text;
    EXPECT_EQ(error_of(folder_from_text("{\"name\":\"A\",\n\"name\":\"A\",\"attributes\":[]}")),
              "duplicate field `name` at line 2 column 6");
    // One bad element fails the whole list; the good folder before it is not returned.
    EXPECT_EQ(bare_error(folder_list_from_text(R"([{"name":"A","attributes":[]},{"name":"B"}])")),
              "missing field `attributes`");
    auto only = folder_from_text(R"({"name":"A","attributes":[]})");
    EXPECT_EQ(*only, (Folder{"A", std::nullopt, {}, 0, 0, std::nullopt}));
}

TEST(MessageHeader, WrittenFormAndRoundTrip) {
    MessageHeader empty;
    EXPECT_EQ(written(empty),
              R"({"uid":0,"subject":"","from":"","date":null,"seen":false,"flagged":false,"has_attachments":false,)"
              R"("size":null,"message_id":null,"in_reply_to":null,"references":[],"to":[],"cc":[],"answered":false,)"
              R"("forwarded":false,"draft":false,"keywords":[],"snippet":null})");
    // The written null and [] values must read back as the defaults they came from.
    EXPECT_EQ(*message_header_from_text(written(empty)), empty);
    const auto h = full_header();
    const auto text = written(h);
    // Non-ASCII text stays as raw UTF-8 bytes; quotes and the newline are escaped.
    EXPECT_NE(text.find(R"("subject":"Grüße \"quoted\"\n")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("snippet":"hello\u001f")"), std::string::npos) << text;
    EXPECT_EQ(*message_header_from_text(text), h);
    std::vector<MessageHeader> list{h, empty};
    std::string out;
    serialize_message_header_list(list, out);
    EXPECT_EQ(out, "[" + text + "," + written(empty) + "]");
}

// serialize_message_header_fields adds members to an object the caller has opened and must close,
// so other members can go in front of them.
TEST(MessageHeader, SearchHitIsFolderThenTheHeaderMembers) {
    std::string out;
    json::ObjectWriter o(out);
    o.open().field("folder", std::string("INBOX"));
    serialize_message_header_fields(full_header(), o);
    o.close();
    const auto header = written(full_header());
    // substr(1) drops the opening brace of the plain header, so what follows the folder member
    // must match it byte for byte.
    EXPECT_EQ(out, R"({"folder":"INBOX",)" + header.substr(1));
    std::string alone;
    json::ObjectWriter bare(alone);
    // With nothing before them, the header members must start without a comma.
    bare.open();
    serialize_message_header_fields(MessageHeader{}, bare);
    bare.close();
    EXPECT_EQ(alone, written(MessageHeader{}));
}

TEST(MessageHeader, ReadingRules) {
    // The keys an object cannot do without; the tables add one member at a time to this text.
    const std::string required = R"("uid":1,"subject":"s","from":"f","seen":true,"flagged":false,"has_attachments":false)";
    struct Case {
        std::string text;
        std::string result;
    };
    // 4294967296 is one above the u32 range and is refused, not wrapped. A repeated uid is
    // reported before the absent subject. In array form size needs its place even as null: seven
    // elements end before it and fail, eight pass, though an object may leave size out.
    const Case cases[] = {
        {"{" + required + "}", "ok"},
        {"{" + required + R"(,"size":null})", "ok"},
        {"{" + required + R"(,"size":4294967295})", "ok"},
        {"{" + required + R"(,"size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"{" + required + R"(,"size":-1})", "invalid value: integer `-1`, expected u32"},
        {"{" + required + R"(,"references":null})", "invalid type: null, expected a sequence"},
        {"{" + required + R"(,"seen":true})", "duplicate field `seen`"},
        {R"({"UID":1,"subject":"s","from":"f","seen":true,"flagged":false,"has_attachments":false})",
         "missing field `uid`"},
        {R"({"uid":1,"uid":1})", "duplicate field `uid`"},
        {R"({"uid":1.0,"subject":"s"})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"uid":1,"subject":"s","from":"f","seen":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"([1,"s","f",null,true,false,false])", "invalid length 7, expected struct MessageHeader with 18 elements"},
        {R"([1,"s","f",null,true,false,false,null])", "ok"},
        {R"(null)", "invalid type: null, expected struct MessageHeader"},
    };
    for (const auto& c : cases) EXPECT_EQ(bare_error(message_header_from_text(c.text)), c.result) << c.text;
    auto h = message_header_from_text("{" + required + "}");
    // An absent optional key must give an empty optional, the same result as a written null.
    EXPECT_FALSE(h->date || h->size || h->message_id || h->in_reply_to || h->snippet);
    EXPECT_TRUE(h->references.empty() && h->to.empty() && h->cc.empty() && h->keywords.empty());
    EXPECT_FALSE(h->answered || h->forwarded || h->draft);
}

TEST(MessageBody, WrittenFormAndRoundTrip) {
    MessageBody minimal;
    EXPECT_EQ(written(minimal),
              R"({"uid":0,"subject":"","from":"","to":[],"cc":[],"date":null,"text":"","html":null,"attachments":[],)"
              R"("message_id":null,"in_reply_to":null,"references":[],"bcc":[],"reply_to":[],)"
              R"("flags":{"seen":false,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false},)"
              R"("calendar_parts":[],"list_unsubscribe":null,"size":null})");
    EXPECT_EQ(*message_body_from_text(written(minimal)), minimal);
    const auto b = full_body();
    const auto text = written(b);
    // Attachment keys are in snake case, and the member inline_ is written as inline.
    EXPECT_NE(text.find(R"({"part_id":"1","filename":"logo.png","mime_type":"image/png","size":20,)"
                        R"("content_id":"logo@x","inline":true})"),
              std::string::npos)
        << text;
    // Calendar parts use partId, unlike the part_id of attachments, so the two spellings cannot be
    // exchanged.
    EXPECT_NE(text.find(R"({"partId":"3","method":"REQUEST","ics":"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"})"),
              std::string::npos)
        << text;
    EXPECT_EQ(*message_body_from_text(text), b);
}

TEST(MessageBody, ReadingRules) {
    const std::string required = R"("uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[])";
    const std::string attachment = R"({"part_id":"0","filename":"a","mime_type":"x/y","size":1})";
    struct Case {
        std::string text;
        std::string result;
    };
    // flags may be absent, but once given it needs its six members: leaving out deleted fails, and
    // so does null. With several keys absent, the first in field order is named, so uid comes
    // before the others. An error inside a nested attachment or calendar part surfaces as the
    // error of the whole body.
    const Case cases[] = {
        {"{" + required + "}", "ok"},
        {R"({"uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t"})", "missing field `attachments`"},
        {R"({"subject":"s","attachments":[]})", "missing field `uid`"},
        {R"([1,"s","f",[],[],null,"t",null,[]])", "ok"},
        {R"([1,"s","f",[],[],null,"t",null])", "invalid length 8, expected struct MessageBody with 18 elements"},
        {R"([1,"s","f",[],[]])", "invalid length 5, expected struct MessageBody with 18 elements"},
        {"{" + required + R"(,"flags":null})", "invalid type: null, expected struct MessageFlags"},
        {"{" + required +
             R"(,"flags":{"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false}})",
         "missing field `deleted`"},
        {"{" + required + R"(,"flags":[true,false,false,false,false]})",
         "invalid length 5, expected struct MessageFlags with 6 elements"},
        {"{" + required + R"(,"size":null})", "ok"},
        {"{" + required + R"(,"size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[)" + attachment + "]}", "ok"},
        {R"({"uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[)" + attachment +
             R"(,{"part_id":"1","filename":"b","mime_type":"x/y","size":-5}]})",
         "invalid value: integer `-5`, expected u32"},
        {R"({"uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[{"part_id":"0","filename":"a","mime_type":"x/y","size":1,"inline":null}]})",
         "invalid type: null, expected a boolean"},
        {R"({"uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[["0","a","x/y"]]})",
         "invalid length 3, expected struct Attachment with 6 elements"},
        {"{" + required + R"(,"calendar_parts":[{"part_id":"0","method":"PUBLISH","ics":""}]})",
         "missing field `partId`"},
        {"{" + required + R"(,"calendar_parts":[["0","PUBLISH"]]})",
         "invalid length 2, expected struct CalendarPart with 3 elements"},
        {R"({"UID":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[]})", "missing field `uid`"},
        {"{" + required + "} []", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(bare_error(message_body_from_text(c.text)), c.result) << c.text;

    auto b = message_body_from_text("{" + required + "}");
    EXPECT_FALSE(b->date || b->html || b->message_id || b->in_reply_to || b->list_unsubscribe || b->size);
    EXPECT_EQ(b->flags, MessageFlags{});
    auto a = message_body_from_text(R"({"uid":1,"subject":"s","from":"f","to":[],"cc":[],"text":"t","attachments":[)" +
                                    attachment + "]}");
    // Stops the test before element 0 is touched if the list is empty.
    ASSERT_EQ(a->attachments.size(), 1u);
    EXPECT_FALSE(a->attachments[0].content_id);
    EXPECT_FALSE(a->attachments[0].inline_);
}

// An index is the zero-based place of the key in its record, and an unknown key gives the field
// count: snippet is 17, the last of 18, while UID gives 18. Adding a field shifts these numbers.
TEST(KeyMaps, MessageRecords) {
    EXPECT_EQ(message_header_field_index("snippet"), 17u);
    EXPECT_EQ(message_header_field_index("UID"), 18u);
    EXPECT_EQ(message_body_field_index("size"), 17u);
    EXPECT_EQ(message_body_field_index(""), 18u);
    EXPECT_EQ(attachment_field_index("inline"), 5u);
    EXPECT_EQ(calendar_part_field_index("partId"), 0u);
    EXPECT_EQ(calendar_part_field_index("part_id"), 3u);
    EXPECT_EQ(folder_field_index("special_use"), 5u);
    EXPECT_EQ(message_flags_field_index("deleted"), 5u);
}

}  // namespace
}  // namespace halvrin::mail
