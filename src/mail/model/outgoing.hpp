// The records the pages send to compose, answer and search.
#pragma once

#include "core/json/json.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// One file attached to a message being sent.
// JSON keys: "filename", "mimeType", "contentBase64", "contentId".
struct OutgoingAttachment {
    std::string filename;
    std::string mime_type = "application/octet-stream";
    std::string content_base64;
    std::optional<std::string> content_id;

    bool operator==(const OutgoingAttachment&) const = default;
};

// A calendar object sent with a message.
struct CalendarPayload {
    std::string method;
    std::string ics;

    bool operator==(const CalendarPayload&) const = default;
};

// The message a page composes for sending.
struct OutgoingMessage {
    std::optional<std::string> from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string body_text;
    std::optional<std::string> body_html;
    std::optional<std::string> html;
    std::vector<OutgoingAttachment> attachments;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::vector<std::string> reply_to;
    std::optional<CalendarPayload> calendar;
    std::optional<std::string> priority;
    std::optional<std::string> message_id;

    bool operator==(const OutgoingMessage&) const = default;
};

// The message an outgoing message answers or forwards.
struct ReplyRef {
    std::string folder;
    std::uint32_t uid = 0;
    std::optional<std::string> mode;  // "forward", else an answer

    bool operator==(const ReplyRef&) const = default;
};

// The filter of a message search. JSON keys of `has_attachment` and
// `message_ids` are "hasAttachment" and "messageIds".
struct SearchQuery {
    std::optional<std::string> folder;
    std::optional<std::string> text;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> subject;
    std::optional<std::string> since;
    std::optional<std::string> before;
    std::optional<bool> unseen;
    std::optional<bool> flagged;
    std::optional<bool> has_attachment;
    std::vector<std::string> message_ids;

    bool operator==(const SearchQuery&) const = default;
};

// ---- JSON forms ------------------------------------------------------------
// IPC value form (the parsed argument), buffered content (*_from_content,
// which take the content over) and any cursor (read_*).

std::size_t outgoing_message_field_index(std::string_view key);     // 15 = ignore
std::size_t outgoing_attachment_field_index(std::string_view key);  // 4 = ignore
std::size_t calendar_payload_field_index(std::string_view key);     // 2 = ignore
std::size_t reply_ref_field_index(std::string_view key);            // 3 = ignore
std::size_t search_query_field_index(std::string_view key);         // 11 = ignore

Result<OutgoingMessage> read_outgoing_message(json::Cursor& c);
Result<OutgoingAttachment> read_outgoing_attachment(json::Cursor& c);
Result<CalendarPayload> read_calendar_payload(json::Cursor& c);
Result<ReplyRef> read_reply_ref(json::Cursor& c);
Result<SearchQuery> read_search_query(json::Cursor& c);

Result<OutgoingMessage> deserialize_outgoing_message(const nlohmann::json& j);
Result<OutgoingAttachment> deserialize_outgoing_attachment(const nlohmann::json& j);
Result<CalendarPayload> deserialize_calendar_payload(const nlohmann::json& j);
Result<ReplyRef> deserialize_reply_ref(const nlohmann::json& j);
// The argument `replyToRef` as given: null gives none, anything else is read
// as a ReplyRef. (An absent argument also gives none.)
Result<std::optional<ReplyRef>> deserialize_optional_reply_ref(const nlohmann::json& j);
Result<SearchQuery> deserialize_search_query(const nlohmann::json& j);

Result<OutgoingMessage> deserialize_outgoing_message_from_content(json::Value content);
Result<OutgoingAttachment> deserialize_outgoing_attachment_from_content(json::Value content);
Result<CalendarPayload> deserialize_calendar_payload_from_content(json::Value content);
Result<ReplyRef> deserialize_reply_ref_from_content(json::Value content);

// Member readers over buffered content (one member's value each).
Result<std::vector<std::string>> deserialize_string_list_from_content(json::Value content);
Result<std::vector<OutgoingAttachment>> deserialize_attachment_list_from_content(json::Value content);
Result<std::optional<std::string>> deserialize_optional_from_content(json::Value content);
Result<std::optional<CalendarPayload>> deserialize_optional_calendar_from_content(json::Value content);
Result<std::optional<ReplyRef>> deserialize_optional_reply_ref_from_content(json::Value content);

// Writers append one compact JSON object.
void serialize_outgoing_message(const OutgoingMessage& m, std::string& out);
void serialize_outgoing_attachment(const OutgoingAttachment& a, std::string& out);
void serialize_calendar_payload(const CalendarPayload& p, std::string& out);
void serialize_reply_ref(const ReplyRef& r, std::string& out);

inline void write_value(std::string& out, const OutgoingMessage& v) { serialize_outgoing_message(v, out); }
inline void write_value(std::string& out, const OutgoingAttachment& v) { serialize_outgoing_attachment(v, out); }
inline void write_value(std::string& out, const CalendarPayload& v) { serialize_calendar_payload(v, out); }
inline void write_value(std::string& out, const ReplyRef& v) { serialize_reply_ref(v, out); }

}  // namespace halvrin::mail
