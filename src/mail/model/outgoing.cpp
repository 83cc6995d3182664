/*
 * Turns the compose, reply and search records into JSON and back. Each record has a key table, a
 * field index function over that table and a RecordSpec that ties each key to a member, a presence
 * rule and a reader. The read_* functions run json::read_record with the matching spec, and the
 * deserialize_* functions only choose the source, a parsed IPC value or buffered content, before
 * handing over to the same readers. Nested attachments and calendars go back through their own
 * read_* functions. The writers repeat the key names by hand, so a renamed key must change in
 * table, spec and writer.
 */
#include "mail/model/outgoing.hpp"

namespace halvrin::mail {

using json::Cursor;
using json::Presence;
using json::read_into;
using json::RecordSpec;

namespace {

// A key's position here is the number its field index function gives, and the specs below list
// their fields in the same order. "html" is at 7, and so is the html entry of kMessageSpec; a key
// found nowhere gives 15, the table's length, which means ignore. Add or move a key in both places
// together, or values would be read into the wrong member.
constexpr std::string_view kMessageKeys[] = {
    "from",        "to",         "cc",       "bcc",      "subject",  "body_text",  "body_html", "html",
    "attachments", "in_reply_to", "references", "reply_to", "calendar", "priority", "message_id"};
// These are the JSON spellings, which differ from the member names: "mimeType" fills mime_type and
// "contentId" fills content_id.
constexpr std::string_view kAttachmentKeys[] = {"filename", "mimeType", "contentBase64", "contentId"};
constexpr std::string_view kCalendarKeys[] = {"method", "ics"};
constexpr std::string_view kReplyKeys[] = {"folder", "uid", "mode"};
constexpr std::string_view kSearchKeys[] = {"folder", "text",    "from",    "to",            "subject",   "since",
                                            "before", "unseen", "flagged", "hasAttachment", "messageIds"};

// Short names for the presence column of the specs. It settles only whether a key may be missing;
// which values are accepted is up to the reader in the same row.
constexpr auto R = Presence::required;
constexpr auto D = Presence::defaulted;

// Gives read_into a reader with the plain Cursor signature it needs for a whole list. The element
// reader is defined further down and declared in the header.
Result<std::vector<OutgoingAttachment>> read_attachment_list(Cursor& c) {
    return json::read_list(c, read_outgoing_attachment);
}
Result<std::optional<CalendarPayload>> read_optional_calendar(Cursor& c) {
    return json::read_optional(c, read_calendar_payload);
}

using OM = OutgoingMessage;
// Only "to" and "subject" must be present, so a message without sender or body text still reads.
// "body_html" and "html" are separate keys with separate members, and neither stands in for the
// other here.
const RecordSpec<OM, 15> kMessageSpec{
    "OutgoingMessage",
    outgoing_message_field_index,
    {{
        {"from", D, read_into<&OM::from, json::read_optional_string>},
        {"to", R, read_into<&OM::to, json::read_string_list>},
        {"cc", D, read_into<&OM::cc, json::read_string_list>},
        {"bcc", D, read_into<&OM::bcc, json::read_string_list>},
        {"subject", R, read_into<&OM::subject, json::read_string>},
        {"body_text", D, read_into<&OM::body_text, json::read_string>},
        {"body_html", D, read_into<&OM::body_html, json::read_optional_string>},
        {"html", D, read_into<&OM::html, json::read_optional_string>},
        {"attachments", D, read_into<&OM::attachments, read_attachment_list>},
        {"in_reply_to", D, read_into<&OM::in_reply_to, json::read_optional_string>},
        {"references", D, read_into<&OM::references, json::read_string_list>},
        {"reply_to", D, read_into<&OM::reply_to, json::read_string_list>},
        {"calendar", D, read_into<&OM::calendar, read_optional_calendar>},
        {"priority", D, read_into<&OM::priority, json::read_optional_string>},
        {"message_id", D, read_into<&OM::message_id, json::read_optional_string>},
    }}};

using OA = OutgoingAttachment;
// Without "mimeType" the member keeps its initializer, application/octet-stream. The name and the
// content have no such fallback and must be given.
const RecordSpec<OA, 4> kAttachmentSpec{
    "OutgoingAttachment",
    outgoing_attachment_field_index,
    {{
        {"filename", R, read_into<&OA::filename, json::read_string>},
        {"mimeType", D, read_into<&OA::mime_type, json::read_string>},
        {"contentBase64", R, read_into<&OA::content_base64, json::read_string>},
        {"contentId", D, read_into<&OA::content_id, json::read_optional_string>},
    }}};

// Both members are required, so a message without a calendar leaves "calendar" out or sets it to
// null instead of sending an empty object.
const RecordSpec<CalendarPayload, 2> kCalendarSpec{
    "CalendarPayload",
    calendar_payload_field_index,
    {{
        {"method", R, read_into<&CalendarPayload::method, json::read_string>},
        {"ics", R, read_into<&CalendarPayload::ics, json::read_string>},
    }}};

// A missing "mode" leaves the optional empty, which counts as an answer and not as a forward.
const RecordSpec<ReplyRef, 3> kReplySpec{
    "ReplyRef",
    reply_ref_field_index,
    {{
        {"folder", R, read_into<&ReplyRef::folder, json::read_string>},
        {"uid", R, read_into<&ReplyRef::uid, json::read_u32>},
        {"mode", D, read_into<&ReplyRef::mode, json::read_optional_string>},
    }}};

using SQ = SearchQuery;
// Every field is defaulted, so an empty object is a valid query with no filter set. The optional
// booleans keep "not asked" apart from false: without "unseen" the member is empty, while false is
// a condition of its own.
const RecordSpec<SQ, 11> kSearchSpec{
    "SearchQuery",
    search_query_field_index,
    {{
        {"folder", D, read_into<&SQ::folder, json::read_optional_string>},
        {"text", D, read_into<&SQ::text, json::read_optional_string>},
        {"from", D, read_into<&SQ::from, json::read_optional_string>},
        {"to", D, read_into<&SQ::to, json::read_optional_string>},
        {"subject", D, read_into<&SQ::subject, json::read_optional_string>},
        {"since", D, read_into<&SQ::since, json::read_optional_string>},
        {"before", D, read_into<&SQ::before, json::read_optional_string>},
        {"unseen", D, read_into<&SQ::unseen, json::read_optional_bool>},
        {"flagged", D, read_into<&SQ::flagged, json::read_optional_bool>},
        {"hasAttachment", D, read_into<&SQ::has_attachment, json::read_optional_bool>},
        {"messageIds", D, read_into<&SQ::message_ids, json::read_string_list>},
    }}};

}  // namespace

// The result indexes the field list of the matching spec. For example, "cc" gives 2 for a message,
// while an unknown key gives the table's length, such as 4 for an attachment or 11 for a search.
std::size_t outgoing_message_field_index(std::string_view key) { return json::key_index(kMessageKeys, key); }
std::size_t outgoing_attachment_field_index(std::string_view key) { return json::key_index(kAttachmentKeys, key); }
std::size_t calendar_payload_field_index(std::string_view key) { return json::key_index(kCalendarKeys, key); }
std::size_t reply_ref_field_index(std::string_view key) { return json::key_index(kReplyKeys, key); }
std::size_t search_query_field_index(std::string_view key) { return json::key_index(kSearchKeys, key); }

// The readers that all other entry points share. Reading a message comes back to
// read_outgoing_attachment and read_calendar_payload through the list and optional helpers above,
// so a change to those specs also changes what a message accepts.
Result<OutgoingMessage> read_outgoing_message(Cursor& c) { return json::read_record(c, kMessageSpec); }
Result<OutgoingAttachment> read_outgoing_attachment(Cursor& c) { return json::read_record(c, kAttachmentSpec); }
Result<CalendarPayload> read_calendar_payload(Cursor& c) { return json::read_record(c, kCalendarSpec); }
Result<ReplyRef> read_reply_ref(Cursor& c) { return json::read_record(c, kReplySpec); }
Result<SearchQuery> read_search_query(Cursor& c) { return json::read_record(c, kSearchSpec); }

// The IPC forms borrow the parsed argument by const reference, unlike the *_from_content forms,
// which consume theirs.
Result<OutgoingMessage> deserialize_outgoing_message(const nlohmann::json& j) {
    return json::read_ipc(j, read_outgoing_message);
}
Result<OutgoingAttachment> deserialize_outgoing_attachment(const nlohmann::json& j) {
    return json::read_ipc(j, read_outgoing_attachment);
}
Result<CalendarPayload> deserialize_calendar_payload(const nlohmann::json& j) {
    return json::read_ipc(j, read_calendar_payload);
}
Result<ReplyRef> deserialize_reply_ref(const nlohmann::json& j) { return json::read_ipc(j, read_reply_ref); }
// The lambda puts the null check in front of read_reply_ref. A value other than null must
// therefore be a full reference with "folder" and "uid".
Result<std::optional<ReplyRef>> deserialize_optional_reply_ref(const nlohmann::json& j) {
    return json::read_ipc(j, [](Cursor& c) { return json::read_optional(c, read_reply_ref); });
}
Result<SearchQuery> deserialize_search_query(const nlohmann::json& j) { return json::read_ipc(j, read_search_query); }

// The buffered value is taken by value and moved on, so a caller that still needs it has to pass a
// copy.
Result<OutgoingMessage> deserialize_outgoing_message_from_content(json::Value content) {
    return json::read_content(std::move(content), read_outgoing_message);
}
Result<OutgoingAttachment> deserialize_outgoing_attachment_from_content(json::Value content) {
    return json::read_content(std::move(content), read_outgoing_attachment);
}
Result<CalendarPayload> deserialize_calendar_payload_from_content(json::Value content) {
    return json::read_content(std::move(content), read_calendar_payload);
}
Result<ReplyRef> deserialize_reply_ref_from_content(json::Value content) {
    return json::read_content(std::move(content), read_reply_ref);
}

// This and the readers below take the value of one member instead of a whole record, using the
// same list and optional readers as the specs, so a member read alone follows the same rules as
// inside its record.
Result<std::vector<std::string>> deserialize_string_list_from_content(json::Value content) {
    return json::read_content(std::move(content), json::read_string_list);
}
Result<std::vector<OutgoingAttachment>> deserialize_attachment_list_from_content(json::Value content) {
    return json::read_content(std::move(content), read_attachment_list);
}
Result<std::optional<std::string>> deserialize_optional_from_content(json::Value content) {
    return json::read_content(std::move(content), json::read_optional_string);
}
Result<std::optional<CalendarPayload>> deserialize_optional_calendar_from_content(json::Value content) {
    return json::read_content(std::move(content), read_optional_calendar);
}
Result<std::optional<ReplyRef>> deserialize_optional_reply_ref_from_content(json::Value content) {
    return json::read_content(std::move(content),
                              [](Cursor& c) { return json::read_optional(c, read_reply_ref); });
}

// Appends to out without clearing it, with the members in the order of kMessageKeys. The
// attachments and the calendar are written through the header's write_value overloads, which lead
// to the two writers below.
void serialize_outgoing_message(const OutgoingMessage& m, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("from", m.from)
        .field("to", m.to)
        .field("cc", m.cc)
        .field("bcc", m.bcc)
        .field("subject", m.subject)
        .field("body_text", m.body_text)
        .field("body_html", m.body_html)
        .field("html", m.html)
        .field("attachments", m.attachments)
        .field("in_reply_to", m.in_reply_to)
        .field("references", m.references)
        .field("reply_to", m.reply_to)
        .field("calendar", m.calendar)
        .field("priority", m.priority)
        .field("message_id", m.message_id)
        .close();
}

// The keys must stay in the camelCase spelling of kAttachmentKeys; under a member name such as
// "mime_type" the reader would ignore the value.
void serialize_outgoing_attachment(const OutgoingAttachment& a, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("filename", a.filename)
        .field("mimeType", a.mime_type)
        .field("contentBase64", a.content_base64)
        .field("contentId", a.content_id)
        .close();
}

void serialize_calendar_payload(const CalendarPayload& p, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("method", p.method).field("ics", p.ics).close();
}

// Writes "mode" as well, so a forward is still a forward when the reference is read back.
void serialize_reply_ref(const ReplyRef& r, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("folder", r.folder).field("uid", r.uid).field("mode", r.mode).close();
}

}  // namespace halvrin::mail
