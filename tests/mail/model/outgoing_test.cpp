/*
 * Holds the reading and writing rules of outgoing mail records, reply references and search
 * queries to fixed texts. Most records have two readers, one for a parsed nlohmann value and one
 * for the project's own buffered content, and read_both feeds the same text to both so that they
 * cannot drift apart. Their messages agree except for arrays with too many elements. Written forms
 * are read back through the content reader and must give an equal value. The last tests cover the
 * readers for single members and the key-to-index maps.
 */
#include "mail/model/outgoing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace halvrin::mail {
namespace {

using Json = nlohmann::json;

// The messages compared here carry no position, so nothing is cut off before the comparison.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

::halvrin::json::Value content(std::string_view text) {
    auto v = ::halvrin::json::parse_content(text);
    // A failed expectation does not stop the helper, so the return below must cope with a failed
    // parse: it hands on a default Value rather than dereferencing the failed result.
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : ::halvrin::json::Value{};
}

template <class T>
std::string written(const T& v) {
    // write_value is picked by the record type and fills the string it is given, so the result is
    // the text of this value alone.
    std::string out;
    write_value(out, v);
    return out;
}

// The same JSON text read as an IPC argument and as buffered content.
struct Both {
    std::string ipc;
    std::string content;
};

// The text is parsed once for each side, so neither reader can affect the input of the other. The
// readers come in as callables because their parameter types differ.
template <class IpcReader, class ContentReader>
Both read_both(std::string_view text, IpcReader ipc, ContentReader from_content) {
    return {error_of(ipc(Json::parse(text))), error_of(from_content(content(text)))};
}

TEST(OutgoingMessage, ReadingRules) {
    struct Case {
        const char* text;
        std::string result;
    };
    // In array form the reported length is the index of the first required element that is absent,
    // not the size of the array. [] gives 1 because from may be absent and to, at index 1, may
    // not; [null,[]] gives 4 because cc and bcc may be absent too and subject sits at index 4. In
    // object form from may be null, while cc and body_text may be left out but not null.
    const Case cases[] = {
        {R"({"to":[],"subject":""})", "ok"},
        {R"({})", "missing field `to`"},
        {R"({"subject":"s"})", "missing field `to`"},
        {R"({"to":["a@x"]})", "missing field `subject`"},
        {R"({"to":[],"subject":"","cc":null})", "invalid type: null, expected a sequence"},
        {R"({"to":[],"subject":"","from":null})", "ok"},
        {R"({"to":[],"subject":null})", "invalid type: null, expected a string"},
        {R"({"to":[],"subject":"","body_text":null})", "invalid type: null, expected a string"},
        {R"({"to":["a",2],"subject":""})", "invalid type: integer `2`, expected a string"},
        {R"({"to":[],"subject":"","calendar":"x"})", "invalid type: string \"x\", expected struct CalendarPayload"},
        {R"({"to":[],"subject":"","calendar":{"method":"REQUEST"}})", "missing field `ics`"},
        {R"({"to":[],"subject":"","calendar":{}})", "missing field `method`"},
        {R"({"to":[],"subject":"","attachments":[{"filename":"a","contentBase64":""},{"filename":"b"}]})",
         "missing field `contentBase64`"},
        {R"({"to":[],"subject":"","attachments":[null]})", "invalid type: null, expected struct OutgoingAttachment"},
        {R"([null,["a@x"],[],[],"s"])", "ok"},
        {R"([])", "invalid length 1, expected struct OutgoingMessage with 15 elements"},
        {R"([null])", "invalid length 1, expected struct OutgoingMessage with 15 elements"},
        {R"([null,[]])", "invalid length 4, expected struct OutgoingMessage with 15 elements"},
        {R"([null,[],[],[]])", "invalid length 4, expected struct OutgoingMessage with 15 elements"},
        {R"(null)", "invalid type: null, expected struct OutgoingMessage"},
    };
    for (const auto& c : cases) {
        auto both = read_both(c.text, deserialize_outgoing_message, deserialize_outgoing_message_from_content);
        EXPECT_EQ(both.ipc, c.result) << c.text;
        EXPECT_EQ(both.content, c.result) << c.text;
    }
    // Fifteen valid elements and one more, so nothing but the surplus can fail. The message gives
    // the full count of 16, and its wording depends on the reader.
    const std::string sixteen = R"([null,[],[],[],"s","",null,null,[],null,[],[],null,null,null,1])";
    auto surplus = read_both(sixteen, deserialize_outgoing_message, deserialize_outgoing_message_from_content);
    EXPECT_EQ(surplus.ipc, "invalid length 16, expected fewer elements in array");
    EXPECT_EQ(surplus.content, "invalid length 16, expected 15 elements in sequence");
    // Checked on content only: an nlohmann object holds one value per key, so a repeated key is
    // already gone when the other reader sees it.
    EXPECT_EQ(error_of(deserialize_outgoing_message_from_content(
                  content(R"({"to":[],"subject":"","subject":""})"))),
              "duplicate field `subject`");
}

TEST(OutgoingMessage, DefaultsAndOtherSpellings) {
    // bodyText and replyTo are not keys of this record. They are skipped as unknown, so the result
    // equals a default message and their values are lost without an error.
    auto m = deserialize_outgoing_message(Json::parse(R"({"to":[],"subject":"","bodyText":"x","replyTo":["r"]})"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, OutgoingMessage{});
    // Five elements reach just as far as subject, the last required one; the ten after it take
    // their defaults.
    auto five = deserialize_outgoing_message(Json::parse(R"([null,["a@x"],[],[],"Hi"])"));
    ASSERT_TRUE(five);
    OutgoingMessage expected;
    expected.to = {"a@x"};
    expected.subject = "Hi";
    EXPECT_EQ(*five, expected);
}

TEST(OutgoingMessage, WrittenFormReadsBackFromContent) {
    OutgoingMessage empty;
    // A default message still writes its fifteen keys, with null for empty optionals. body_html
    // and html are separate members, and both appear.
    EXPECT_EQ(written(empty),
              R"({"from":null,"to":[],"cc":[],"bcc":[],"subject":"","body_text":"","body_html":null,"html":null,)"
              R"("attachments":[],"in_reply_to":null,"references":[],"reply_to":[],"calendar":null,"priority":null,)"
              R"("message_id":null})");
    OutgoingMessage m;
    m.from = "alias@example.org";
    m.to = {"a@x", "b@x"};
    m.cc = {"c@x"};
    m.bcc = {"d@x"};
    m.subject = "Betreff \xC3\xA4";
    m.body_text = "Hallo\n";
    m.body_html = "<p>b</p>";
    m.html = "<p>h</p>";
    // One attachment without and one with a content id, so null and a string both make the round
    // trip.
    m.attachments = {{"a.txt", "text/plain", "aGk=", std::nullopt}, {"i.png", "image/png", "AA==", "<cid@x>"}};
    m.in_reply_to = "<p@x>";
    m.references = {"<p@x>"};
    m.reply_to = {"r@x"};
    m.calendar = CalendarPayload{"request", "BEGIN:VCALENDAR\r\n"};
    m.priority = "high";
    m.message_id = "<new@x>";
    const auto text = written(m);
    // Nested attachments use camel case keys while the message around them uses snake case; a
    // change to either spelling breaks this text.
    EXPECT_NE(text.find(R"("attachments":[{"filename":"a.txt","mimeType":"text/plain","contentBase64":"aGk=","contentId":null},)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("calendar":{"method":"request","ics":"BEGIN:VCALENDAR\r\n"})"), std::string::npos) << text;
    auto back = deserialize_outgoing_message_from_content(content(text));
    // Prints the reader's message and stops before a failed result is dereferenced.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(*deserialize_outgoing_message_from_content(content(written(empty))), empty);
}

TEST(OutgoingAttachment, ReadingRules) {
    struct Case {
        const char* text;
        std::string ipc;
        std::string content;
    };
    // Expected texts are kept per reader because they differ for five elements. ["a"] and
    // ["a","text/plain"] both report length 2: mimeType has a default and may be absent, so the
    // first gap that counts is contentBase64 at index 2. An empty array fails at index 0. The
    // default does not stand in for null, which is refused in both forms.
    const Case cases[] = {
        {R"({"filename":"a","contentBase64":"QQ=="})", "ok", "ok"},
        {R"({"filename":"a","contentBase64":"QQ==","mimeType":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"contentBase64":"QQ=="})", "missing field `filename`", "missing field `filename`"},
        {R"({"filename":"a"})", "missing field `contentBase64`", "missing field `contentBase64`"},
        {R"([])", "invalid length 0, expected struct OutgoingAttachment with 4 elements",
         "invalid length 0, expected struct OutgoingAttachment with 4 elements"},
        {R"(["a"])", "invalid length 2, expected struct OutgoingAttachment with 4 elements",
         "invalid length 2, expected struct OutgoingAttachment with 4 elements"},
        {R"(["a","text/plain"])", "invalid length 2, expected struct OutgoingAttachment with 4 elements",
         "invalid length 2, expected struct OutgoingAttachment with 4 elements"},
        {R"(["a","text/plain","QQ=="])", "ok", "ok"},
        {R"(["a",null,"QQ=="])", "invalid type: null, expected a string", "invalid type: null, expected a string"},
        {R"(["a","t","QQ==",null,1])", "invalid length 5, expected fewer elements in array",
         "invalid length 5, expected 4 elements in sequence"},
        {R"(7)", "invalid type: integer `7`, expected struct OutgoingAttachment",
         "invalid type: integer `7`, expected struct OutgoingAttachment"},
    };
    for (const auto& c : cases) {
        auto both = read_both(c.text, deserialize_outgoing_attachment, deserialize_outgoing_attachment_from_content);
        EXPECT_EQ(both.ipc, c.ipc) << c.text;
        EXPECT_EQ(both.content, c.content) << c.text;
    }
    // The snake case spellings are unknown here, so mime_type falls back to
    // application/octet-stream and the content id stays empty.
    auto snake = deserialize_outgoing_attachment(
        Json::parse(R"({"filename":"a","contentBase64":"QQ==","mime_type":"x/y","content_id":"c"})"));
    ASSERT_TRUE(snake);
    EXPECT_EQ(snake->mime_type, "application/octet-stream");
    EXPECT_FALSE(snake->content_id);
    // The default replaces an absent type, not an empty one: "" is written as it is and must come
    // back as "".
    OutgoingAttachment a{"a", "", "QQ==", std::nullopt};
    EXPECT_EQ(written(a), R"({"filename":"a","mimeType":"","contentBase64":"QQ==","contentId":null})");
    EXPECT_EQ(*deserialize_outgoing_attachment_from_content(content(written(a))), a);
}

TEST(CalendarPayload, ReadingRules) {
    struct Case {
        const char* text;
        std::string ipc;
        std::string content;
    };
    // Neither member has a default, so here the reported length is also the number of elements
    // present: ["m"] gives 1. A third element is refused even though the first two are valid.
    const Case cases[] = {
        {R"({"method":"REQUEST","ics":"x"})", "ok", "ok"},
        {R"({"method":"REQUEST"})", "missing field `ics`", "missing field `ics`"},
        {R"({})", "missing field `method`", "missing field `method`"},
        {R"([])", "invalid length 0, expected struct CalendarPayload with 2 elements",
         "invalid length 0, expected struct CalendarPayload with 2 elements"},
        {R"(["m"])", "invalid length 1, expected struct CalendarPayload with 2 elements",
         "invalid length 1, expected struct CalendarPayload with 2 elements"},
        {R"(["m","i",3])", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& c : cases) {
        auto both = read_both(c.text, deserialize_calendar_payload, deserialize_calendar_payload_from_content);
        EXPECT_EQ(both.ipc, c.ipc) << c.text;
        EXPECT_EQ(both.content, c.content) << c.text;
    }
    CalendarPayload p{"REQUEST", "BEGIN:VCALENDAR"};
    EXPECT_EQ(written(p), R"({"method":"REQUEST","ics":"BEGIN:VCALENDAR"})");
}

TEST(ReplyRef, ReadingRulesAndWrittenForm) {
    struct Case {
        const char* text;
        std::string ipc;
        std::string content;
    };
    // mode is the one member that may be absent, so two elements suffice and a fourth is too many.
    // uid takes whole numbers up to 4294967295; 12.0 is refused as a floating point value although
    // nothing is lost in it.
    const Case cases[] = {
        {R"({})", "missing field `folder`", "missing field `folder`"},
        {R"({"folder":"INBOX"})", "missing field `uid`", "missing field `uid`"},
        {R"({"folder":"INBOX","uid":4294967295})", "ok", "ok"},
        {R"({"folder":"INBOX","uid":4294967296})", "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"folder":"INBOX","uid":-1})", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32"},
        {R"({"folder":"INBOX","uid":12.0})", "invalid type: floating point `12.0`, expected u32",
         "invalid type: floating point `12.0`, expected u32"},
        {R"(["INBOX",5])", "ok", "ok"},
        {R"(["INBOX"])", "invalid length 1, expected struct ReplyRef with 3 elements",
         "invalid length 1, expected struct ReplyRef with 3 elements"},
        {R"([])", "invalid length 0, expected struct ReplyRef with 3 elements",
         "invalid length 0, expected struct ReplyRef with 3 elements"},
        {R"(["INBOX",5,null,1])", "invalid length 4, expected fewer elements in array",
         "invalid length 4, expected 3 elements in sequence"},
        {R"("INBOX")", "invalid type: string \"INBOX\", expected struct ReplyRef",
         "invalid type: string \"INBOX\", expected struct ReplyRef"},
    };
    for (const auto& c : cases) {
        auto both = read_both(c.text, deserialize_reply_ref, deserialize_reply_ref_from_content);
        EXPECT_EQ(both.ipc, c.ipc) << c.text;
        EXPECT_EQ(both.content, c.content) << c.text;
    }
    EXPECT_EQ(error_of(deserialize_reply_ref_from_content(content(R"({"folder":"a","uid":1,"uid":1})"))),
              "duplicate field `uid`");
    // Null is a successful read of an empty optional, so the star opens the result and the check
    // is on the optional inside.
    EXPECT_FALSE(*deserialize_optional_reply_ref(Json(nullptr)));
    // An empty object is not treated like null: it is read as a reference and fails at its first
    // required member.
    EXPECT_EQ(error_of(deserialize_optional_reply_ref(Json::object())), "missing field `folder`");
    // The quotes in the folder name must be escaped on writing and restored on reading.
    ReplyRef r{"Gesendet \"x\"", 42, std::nullopt};
    EXPECT_EQ(written(r), R"({"folder":"Gesendet \"x\"","uid":42,"mode":null})");
    EXPECT_EQ(*deserialize_reply_ref_from_content(content(written(r))), r);
    // Repeats the round trip with mode filled, since the first pass covers only null.
    r.mode = "forward";
    EXPECT_EQ(*deserialize_reply_ref_from_content(content(written(r))), r);
}

TEST(SearchQuery, ReadingRules) {
    struct Case {
        const char* text;
        std::string result;
    };
    // No member is required, so an empty object and an empty array both pass. Eleven elements fill
    // the record and a twelfth is refused. has_attachment and messageids are unknown spellings and
    // skipped, which is why the number 5 does no harm there; under messageIds a null already
    // fails.
    const Case cases[] = {
        {R"({})", "ok"},
        {R"([])", "ok"},
        {R"(["all","t","f","to","s","2024-01-01","2024-02-01",true,false,null,["<a@x>"]])", "ok"},
        {R"(["all","t","f","to","s","2024-01-01","2024-02-01",true,false,null,[],1])",
         "invalid length 12, expected fewer elements in array"},
        {R"({"messageIds":null})", "invalid type: null, expected a sequence"},
        {R"({"messageIds":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"unseen":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"unseen":null,"has_attachment":true,"messageids":5})", "ok"},
        {R"(null)", "invalid type: null, expected struct SearchQuery"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_search_query(Json::parse(c.text))), c.result) << c.text;
    EXPECT_EQ(*deserialize_search_query(Json::parse("{}")), SearchQuery{});
    EXPECT_EQ(*deserialize_search_query(Json::parse("[]")), SearchQuery{});
    // hasAttachment and messageIds in camel case are the spellings that take effect, in contrast
    // to the skipped ones in the table.
    auto q = deserialize_search_query(Json::parse(R"({"folder":"All","unseen":false,"hasAttachment":true,"messageIds":["<m@x>"]})"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->folder, "All");
    EXPECT_EQ(q->unseen, false);
    EXPECT_EQ(q->has_attachment, true);
    EXPECT_EQ(q->message_ids, std::vector<std::string>{"<m@x>"});
}

TEST(ContentMemberReaders, Rules) {
    struct Case {
        const char* name;
        // The readers return different result types; wrapping each to return a string lets them
        // share one table.
        std::function<std::string(::halvrin::json::Value)> read;
        const char* text;
        std::string result;
    };
    // Each wrapper owns its value and moves it into the reader, so a case needs a freshly parsed
    // value for its call.
    auto list = [](::halvrin::json::Value v) { return error_of(deserialize_string_list_from_content(std::move(v))); };
    auto atts = [](::halvrin::json::Value v) { return error_of(deserialize_attachment_list_from_content(std::move(v))); };
    auto opt = [](::halvrin::json::Value v) { return error_of(deserialize_optional_from_content(std::move(v))); };
    auto cal = [](::halvrin::json::Value v) { return error_of(deserialize_optional_calendar_from_content(std::move(v))); };
    auto reply = [](::halvrin::json::Value v) { return error_of(deserialize_optional_reply_ref_from_content(std::move(v))); };
    // A lone string is not taken as a list of one. Elements of the attachment list may be arrays
    // themselves, and an error in one of them fails the list. The optional readers accept null but
    // otherwise keep the rules of the type inside, so a calendar without ics still fails.
    const Case cases[] = {
        {"list", list, R"(["a","b"])", "ok"},
        {"list", list, R"(["a",1])", "invalid type: integer `1`, expected a string"},
        {"list", list, R"(null)", "invalid type: null, expected a sequence"},
        {"list", list, R"("a")", "invalid type: string \"a\", expected a sequence"},
        {"attachments", atts, R"([["a","t","QQ=="]])", "ok"},
        {"attachments", atts, R"([{"filename":"a","contentBase64":""},{"filename":"b"}])",
         "missing field `contentBase64`"},
        {"attachments", atts, R"({})", "invalid type: map, expected a sequence"},
        {"optional", opt, R"(null)", "ok"},
        {"optional", opt, R"("x")", "ok"},
        {"optional", opt, R"(5)", "invalid type: integer `5`, expected a string"},
        {"calendar", cal, R"(null)", "ok"},
        {"calendar", cal, R"(["m","i"])", "ok"},
        {"calendar", cal, R"(true)", "invalid type: boolean `true`, expected struct CalendarPayload"},
        {"calendar", cal, R"({"method":"m"})", "missing field `ics`"},
        {"reply", reply, R"(null)", "ok"},
        {"reply", reply, R"({"folder":"a"})", "missing field `uid`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(content(c.text)), c.result) << c.name << " " << c.text;
    EXPECT_FALSE(*deserialize_optional_reply_ref_from_content(content("null")));
    EXPECT_EQ(*deserialize_optional_from_content(content(R"("x")")), "x");
}

// Pairs of a known and a misspelled key fix the spelling each record expects: message_id is 14,
// the last of 15, and messageId gives 15 for unknown. Attachments and search queries have it the
// other way round, with camel case known and snake case not.
TEST(KeyMaps, OutgoingRecords) {
    EXPECT_EQ(outgoing_message_field_index("message_id"), 14u);
    EXPECT_EQ(outgoing_message_field_index("messageId"), 15u);
    EXPECT_EQ(outgoing_attachment_field_index("contentId"), 3u);
    EXPECT_EQ(outgoing_attachment_field_index("content_id"), 4u);
    EXPECT_EQ(calendar_payload_field_index("ics"), 1u);
    EXPECT_EQ(calendar_payload_field_index("ICS"), 2u);
    EXPECT_EQ(reply_ref_field_index("mode"), 2u);
    EXPECT_EQ(reply_ref_field_index("x"), 3u);
    EXPECT_EQ(search_query_field_index("messageIds"), 10u);
    EXPECT_EQ(search_query_field_index("message_ids"), 11u);
}

}  // namespace
}  // namespace halvrin::mail
