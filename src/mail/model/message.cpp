/*
 * Reads and writes the mail records as JSON: folders, message headers, and message bodies with
 * their attachments, flags and calendar parts. Reading is table-driven: a field-index function
 * turns a key into a position, and the RecordSpec entry at that position names the member and its
 * reader. The body table calls the list and flags readers, which run their own tables, so one
 * cursor walks the whole nested value. Writing spells out each record's members through
 * json::ObjectWriter, and the compiler does not check those names against the key arrays.
 */
#include "mail/model/message.hpp"

namespace halvrin::mail {

using json::Cursor;
using json::Presence;
using json::read_into;
using json::RecordSpec;

namespace {

// The position is the field number, so this list and kFolderSpec need the same order: "unseen" is
// 3 in both. With "unseen" and "total" swapped here alone, the code would still compile and the
// two counts would trade places.
constexpr std::string_view kFolderKeys[] = {"name", "delimiter", "attributes", "unseen", "total", "special_use"};
// Not interchangeable with kBodyKeys, although many names are shared: position 3 is "date" here
// and "to" there.
constexpr std::string_view kHeaderKeys[] = {
    "uid",        "subject",     "from",       "date", "seen", "flagged",  "has_attachments", "size",     "message_id",
    "in_reply_to", "references", "to",         "cc",   "answered", "forwarded", "draft",      "keywords", "snippet"};
// Has 18 keys, as many as kHeaderKeys, so the sizes would not reveal a mix-up of the two. The
// order has to be that of kBodySpec.
constexpr std::string_view kBodyKeys[] = {
    "uid",        "subject",     "from",       "to",       "cc",      "date",  "text",           "html",
    "attachments", "message_id", "in_reply_to", "references", "bcc", "reply_to", "flags", "calendar_parts",
    "list_unsubscribe", "size"};
constexpr std::string_view kAttachmentKeys[] = {"part_id", "filename", "mime_type", "size", "content_id", "inline"};
constexpr std::string_view kFlagsKeys[] = {"seen", "flagged", "answered", "forwarded", "draft", "deleted"};
// "partId" is in camel case, unlike the "part_id" of an attachment. The same spelling stands in
// kCalendarSpec and serialize_calendar_part, and all three have to change together.
constexpr std::string_view kCalendarKeys[] = {"partId", "method", "ics"};

constexpr auto R = Presence::required;
// Stands only on std::optional members in the tables below, such as a folder's delimiter, while
// the defaulted mark is also put on plain counts, bools and lists.
constexpr auto O = Presence::optional;
constexpr auto D = Presence::defaulted;

// The name and attributes are required but the two counts are not, so a folder without them can
// still be read.
const RecordSpec<Folder, 6> kFolderSpec{
    "Folder",
    folder_field_index,
    {{
        {"name", R, read_into<&Folder::name, json::read_string>},
        {"delimiter", O, read_into<&Folder::delimiter, json::read_optional_string>},
        {"attributes", R, read_into<&Folder::attributes, json::read_string_list>},
        {"unseen", D, read_into<&Folder::unseen, json::read_u32>},
        {"total", D, read_into<&Folder::total, json::read_u32>},
        {"special_use", D, read_into<&Folder::special_use, json::read_optional_string>},
    }}};

using MH = MessageHeader;
// seen and flagged are required, while answered, forwarded and draft are defaulted, so a header
// that carries only the first two flags is accepted. A header has no deleted field; that one
// exists only in MessageFlags.
const RecordSpec<MH, 18> kHeaderSpec{
    "MessageHeader",
    message_header_field_index,
    {{
        {"uid", R, read_into<&MH::uid, json::read_u32>},
        {"subject", R, read_into<&MH::subject, json::read_string>},
        {"from", R, read_into<&MH::from, json::read_string>},
        {"date", O, read_into<&MH::date, json::read_optional_string>},
        {"seen", R, read_into<&MH::seen, json::read_bool>},
        {"flagged", R, read_into<&MH::flagged, json::read_bool>},
        {"has_attachments", R, read_into<&MH::has_attachments, json::read_bool>},
        {"size", O, read_into<&MH::size, json::read_optional_u32>},
        {"message_id", D, read_into<&MH::message_id, json::read_optional_string>},
        {"in_reply_to", D, read_into<&MH::in_reply_to, json::read_optional_string>},
        {"references", D, read_into<&MH::references, json::read_string_list>},
        {"to", D, read_into<&MH::to, json::read_string_list>},
        {"cc", D, read_into<&MH::cc, json::read_string_list>},
        {"answered", D, read_into<&MH::answered, json::read_bool>},
        {"forwarded", D, read_into<&MH::forwarded, json::read_bool>},
        {"draft", D, read_into<&MH::draft, json::read_bool>},
        {"keywords", D, read_into<&MH::keywords, json::read_string_list>},
        {"snippet", D, read_into<&MH::snippet, json::read_optional_string>},
    }}};

// The member is called inline_ because inline is a C++ keyword; the JSON key keeps the plain word.
// The size is required here, where the sizes of a header and a body are optional values.
const RecordSpec<Attachment, 6> kAttachmentSpec{
    "Attachment",
    attachment_field_index,
    {{
        {"part_id", R, read_into<&Attachment::part_id, json::read_string>},
        {"filename", R, read_into<&Attachment::filename, json::read_string>},
        {"mime_type", R, read_into<&Attachment::mime_type, json::read_string>},
        {"size", R, read_into<&Attachment::size, json::read_u32>},
        {"content_id", D, read_into<&Attachment::content_id, json::read_optional_string>},
        {"inline", D, read_into<&Attachment::inline_, json::read_bool>},
    }}};

using MF = MessageFlags;
// All six are required, although the "flags" field of a body is not: a body may leave the object
// out, but an object holding only "seen" is refused.
const RecordSpec<MF, 6> kFlagsSpec{
    "MessageFlags",
    message_flags_field_index,
    {{
        {"seen", R, read_into<&MF::seen, json::read_bool>},
        {"flagged", R, read_into<&MF::flagged, json::read_bool>},
        {"answered", R, read_into<&MF::answered, json::read_bool>},
        {"forwarded", R, read_into<&MF::forwarded, json::read_bool>},
        {"draft", R, read_into<&MF::draft, json::read_bool>},
        {"deleted", R, read_into<&MF::deleted, json::read_bool>},
    }}};

const RecordSpec<CalendarPart, 3> kCalendarSpec{
    "CalendarPart",
    calendar_part_field_index,
    {{
        {"partId", R, read_into<&CalendarPart::part_id, json::read_string>},
        {"method", R, read_into<&CalendarPart::method, json::read_string>},
        {"ics", R, read_into<&CalendarPart::ics, json::read_string>},
    }}};

using MB = MessageBody;
// attachments has to be present even for a message that has none, as an empty list, while flags
// and calendar_parts may be left out. These three go to readers defined further down, which run
// the tables above on the same cursor. A new field needs an entry here, its key at the same
// position in kBodyKeys, a higher count than 18 and a line in serialize_message_body.
const RecordSpec<MB, 18> kBodySpec{
    "MessageBody",
    message_body_field_index,
    {{
        {"uid", R, read_into<&MB::uid, json::read_u32>},
        {"subject", R, read_into<&MB::subject, json::read_string>},
        {"from", R, read_into<&MB::from, json::read_string>},
        {"to", R, read_into<&MB::to, json::read_string_list>},
        {"cc", R, read_into<&MB::cc, json::read_string_list>},
        {"date", O, read_into<&MB::date, json::read_optional_string>},
        {"text", R, read_into<&MB::text, json::read_string>},
        {"html", O, read_into<&MB::html, json::read_optional_string>},
        {"attachments", R, read_into<&MB::attachments, deserialize_attachment_list>},
        {"message_id", D, read_into<&MB::message_id, json::read_optional_string>},
        {"in_reply_to", D, read_into<&MB::in_reply_to, json::read_optional_string>},
        {"references", D, read_into<&MB::references, json::read_string_list>},
        {"bcc", D, read_into<&MB::bcc, json::read_string_list>},
        {"reply_to", D, read_into<&MB::reply_to, json::read_string_list>},
        {"flags", D, read_into<&MB::flags, deserialize_message_flags>},
        {"calendar_parts", D, read_into<&MB::calendar_parts, deserialize_calendar_part_list>},
        {"list_unsubscribe", D, read_into<&MB::list_unsubscribe, json::read_optional_string>},
        {"size", D, read_into<&MB::size, json::read_optional_u32>},
    }}};

}  // namespace

// An unknown key gives the number of keys, one past the last field: folder_field_index("x") is 6,
// which means that the value is skipped. Extra members are therefore ignored, and a misspelt key
// of a field that is not required is dropped without an error.
std::size_t folder_field_index(std::string_view key) { return json::key_index(kFolderKeys, key); }
std::size_t message_header_field_index(std::string_view key) { return json::key_index(kHeaderKeys, key); }
std::size_t message_body_field_index(std::string_view key) { return json::key_index(kBodyKeys, key); }
std::size_t attachment_field_index(std::string_view key) { return json::key_index(kAttachmentKeys, key); }
std::size_t message_flags_field_index(std::string_view key) { return json::key_index(kFlagsKeys, key); }
std::size_t calendar_part_field_index(std::string_view key) { return json::key_index(kCalendarKeys, key); }

Result<Folder> deserialize_folder(Cursor& c) { return json::read_record(c, kFolderSpec); }
Result<std::vector<Folder>> deserialize_folder_list(Cursor& c) { return json::read_list(c, deserialize_folder); }
Result<MessageHeader> deserialize_message_header(Cursor& c) { return json::read_record(c, kHeaderSpec); }
Result<MessageBody> deserialize_message_body(Cursor& c) { return json::read_record(c, kBodySpec); }
Result<Attachment> deserialize_attachment(Cursor& c) { return json::read_record(c, kAttachmentSpec); }
// Has the shape read_into asks for, one cursor in and a Result out, so that kBodySpec can name it
// as the reader of "attachments". The calendar part list below is built the same way.
Result<std::vector<Attachment>> deserialize_attachment_list(Cursor& c) {
    return json::read_list(c, deserialize_attachment);
}
Result<MessageFlags> deserialize_message_flags(Cursor& c) { return json::read_record(c, kFlagsSpec); }
Result<CalendarPart> deserialize_calendar_part(Cursor& c) { return json::read_record(c, kCalendarSpec); }
Result<std::vector<CalendarPart>> deserialize_calendar_part_list(Cursor& c) {
    return json::read_list(c, deserialize_calendar_part);
}

Result<Folder> folder_from_text(std::string_view text) { return json::read_whole_text(text, deserialize_folder); }
// The outermost value has to be the array itself; its elements then run through kFolderSpec one by
// one.
Result<std::vector<Folder>> folder_list_from_text(std::string_view text) {
    return json::read_whole_text(text, deserialize_folder_list);
}
Result<MessageHeader> message_header_from_text(std::string_view text) {
    return json::read_whole_text(text, deserialize_message_header);
}
Result<MessageBody> message_body_from_text(std::string_view text) {
    return json::read_whole_text(text, deserialize_message_body);
}

// The names are repeated as literals, so a renamed key has to change here, in kFolderKeys and in
// kFolderSpec, or the output no longer reads back through folder_from_text.
void serialize_folder(const Folder& f, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("name", f.name)
        .field("delimiter", f.delimiter)
        .field("attributes", f.attributes)
        .field("unseen", f.unseen)
        .field("total", f.total)
        .field("special_use", f.special_use)
        .close();
}

void serialize_folder_list(const std::vector<Folder>& list, std::string& out) { json::write_value(out, list); }

// Neither opens nor closes the object, so a caller can put further members beside these in the
// same object. The writer has to be open already, as serialize_message_header shows.
void serialize_message_header_fields(const MessageHeader& h, json::ObjectWriter& o) {
    o.field("uid", h.uid)
        .field("subject", h.subject)
        .field("from", h.from)
        .field("date", h.date)
        .field("seen", h.seen)
        .field("flagged", h.flagged)
        .field("has_attachments", h.has_attachments)
        .field("size", h.size)
        .field("message_id", h.message_id)
        .field("in_reply_to", h.in_reply_to)
        .field("references", h.references)
        .field("to", h.to)
        .field("cc", h.cc)
        .field("answered", h.answered)
        .field("forwarded", h.forwarded)
        .field("draft", h.draft)
        .field("keywords", h.keywords)
        .field("snippet", h.snippet);
}

void serialize_message_header(const MessageHeader& h, std::string& out) {
    json::ObjectWriter o(out);
    o.open();
    serialize_message_header_fields(h, o);
    o.close();
}

void serialize_message_header_list(const std::vector<MessageHeader>& list, std::string& out) {
    json::write_value(out, list);
}

// The flags go out as an object of their own under "flags", where a header writes its flags
// directly among its other members.
void serialize_message_body(const MessageBody& b, std::string& out) {
    // The two bodies are nearly all of it: room for them and their escapes
    // at once.
    const std::size_t bodies = b.text.size() + (b.html ? b.html->size() : 0);
    // reserve takes the total capacity, so the text already in out is counted in. A text of 160000
    // bytes without HTML asks for 160000 + 10000 + 4096 = 174096 bytes on top of that. This is
    // only an estimate: a result with more escapes or long lists makes the string grow again but
    // is still written whole.
    out.reserve(out.size() + bodies + bodies / 16 + 4096);
    json::ObjectWriter o(out);
    o.open()
        .field("uid", b.uid)
        .field("subject", b.subject)
        .field("from", b.from)
        .field("to", b.to)
        .field("cc", b.cc)
        .field("date", b.date)
        .field("text", b.text)
        .field("html", b.html)
        .field("attachments", b.attachments)
        .field("message_id", b.message_id)
        .field("in_reply_to", b.in_reply_to)
        .field("references", b.references)
        .field("bcc", b.bcc)
        .field("reply_to", b.reply_to)
        .field("flags", b.flags)
        .field("calendar_parts", b.calendar_parts)
        .field("list_unsubscribe", b.list_unsubscribe)
        .field("size", b.size)
        .close();
}

void serialize_attachment(const Attachment& a, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("part_id", a.part_id)
        .field("filename", a.filename)
        .field("mime_type", a.mime_type)
        .field("size", a.size)
        .field("content_id", a.content_id)
        .field("inline", a.inline_)
        .close();
}

// kFlagsSpec requires all six, so a member left out here would make the output unreadable for
// deserialize_message_flags, and with it any body that contains it.
void serialize_message_flags(const MessageFlags& f, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("seen", f.seen)
        .field("flagged", f.flagged)
        .field("answered", f.answered)
        .field("forwarded", f.forwarded)
        .field("draft", f.draft)
        .field("deleted", f.deleted)
        .close();
}

// The reader requires all three members, so each has to be written, even when its text is empty.
void serialize_calendar_part(const CalendarPart& p, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("partId", p.part_id).field("method", p.method).field("ics", p.ics).close();
}

}  // namespace halvrin::mail
