// The fetched-mail records: folders, message headers and full messages.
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

// One entry of an account's folder list.
struct Folder {
    std::string name;
    std::optional<std::string> delimiter;
    std::vector<std::string> attributes;
    std::uint32_t unseen = 0;
    std::uint32_t total = 0;
    std::optional<std::string> special_use;

    bool operator==(const Folder&) const = default;
};

// One entry of a folder's message list.
struct MessageHeader {
    std::uint32_t uid = 0;
    std::string subject;
    std::string from;
    std::optional<std::string> date;
    bool seen = false;
    bool flagged = false;
    bool has_attachments = false;
    std::optional<std::uint32_t> size;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    bool answered = false;
    bool forwarded = false;
    bool draft = false;
    std::vector<std::string> keywords;
    std::optional<std::string> snippet;

    bool operator==(const MessageHeader&) const = default;
};

// The six standard flags of a message.
struct MessageFlags {
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool forwarded = false;
    bool draft = false;
    bool deleted = false;

    bool operator==(const MessageFlags&) const = default;
};

// One attachment of a fetched message. JSON key of `inline_` is "inline".
struct Attachment {
    std::string part_id;
    std::string filename;
    std::string mime_type;
    std::uint32_t size = 0;
    std::optional<std::string> content_id;
    bool inline_ = false;

    bool operator==(const Attachment&) const = default;
};

// One text/calendar part of a fetched message. JSON key of `part_id` is "partId".
struct CalendarPart {
    std::string part_id;
    std::string method;
    std::string ics;

    bool operator==(const CalendarPart&) const = default;
};

// A run of UIDs of one folder, both ends included (first <= last): how a
// server names many messages at once, however wide the run.
struct UidRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    bool contains(std::uint32_t uid) const { return first <= uid && uid <= last; }
    bool operator==(const UidRange&) const = default;
};

// One fetched message in full.
struct MessageBody {
    std::uint32_t uid = 0;
    std::string subject;
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::optional<std::string> date;
    std::string text;
    std::optional<std::string> html;
    std::vector<Attachment> attachments;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::vector<std::string> bcc;
    std::vector<std::string> reply_to;
    MessageFlags flags;
    std::vector<CalendarPart> calendar_parts;
    std::optional<std::string> list_unsubscribe;
    std::optional<std::uint32_t> size;

    bool operator==(const MessageBody&) const = default;
};

// ---- JSON forms ------------------------------------------------------------
// These records are read back only from JSON text the core kept itself. The
// read_*/deserialize_* functions read from a cursor standing at the value;
// *_from_text read one whole stored text (only whitespace may follow) and
// give errors with " at line L column C".

std::size_t folder_field_index(std::string_view key);          // 6 = ignore
std::size_t message_header_field_index(std::string_view key);  // 18 = ignore
std::size_t message_body_field_index(std::string_view key);    // 18 = ignore
std::size_t attachment_field_index(std::string_view key);      // 6 = ignore
std::size_t message_flags_field_index(std::string_view key);   // 6 = ignore
std::size_t calendar_part_field_index(std::string_view key);   // 3 = ignore

Result<Folder> deserialize_folder(json::Cursor& c);
Result<std::vector<Folder>> deserialize_folder_list(json::Cursor& c);
Result<MessageHeader> deserialize_message_header(json::Cursor& c);
Result<MessageBody> deserialize_message_body(json::Cursor& c);
Result<Attachment> deserialize_attachment(json::Cursor& c);
Result<std::vector<Attachment>> deserialize_attachment_list(json::Cursor& c);
Result<MessageFlags> deserialize_message_flags(json::Cursor& c);
Result<CalendarPart> deserialize_calendar_part(json::Cursor& c);
Result<std::vector<CalendarPart>> deserialize_calendar_part_list(json::Cursor& c);

Result<Folder> folder_from_text(std::string_view text);
Result<std::vector<Folder>> folder_list_from_text(std::string_view text);
Result<MessageHeader> message_header_from_text(std::string_view text);
Result<MessageBody> message_body_from_text(std::string_view text);

// Writers append one compact JSON object ("[...]" for the list writers).
void serialize_folder(const Folder& f, std::string& out);
void serialize_folder_list(const std::vector<Folder>& list, std::string& out);
void serialize_message_header(const MessageHeader& h, std::string& out);
void serialize_message_header_list(const std::vector<MessageHeader>& list, std::string& out);
// The 18 header members into an object the caller opened and closes.
void serialize_message_header_fields(const MessageHeader& h, json::ObjectWriter& obj);
void serialize_message_body(const MessageBody& b, std::string& out);
void serialize_attachment(const Attachment& a, std::string& out);
void serialize_message_flags(const MessageFlags& f, std::string& out);
void serialize_calendar_part(const CalendarPart& p, std::string& out);

inline void write_value(std::string& out, const Folder& v) { serialize_folder(v, out); }
inline void write_value(std::string& out, const MessageHeader& v) { serialize_message_header(v, out); }
inline void write_value(std::string& out, const MessageBody& v) { serialize_message_body(v, out); }
inline void write_value(std::string& out, const Attachment& v) { serialize_attachment(v, out); }
inline void write_value(std::string& out, const MessageFlags& v) { serialize_message_flags(v, out); }
inline void write_value(std::string& out, const CalendarPart& v) { serialize_calendar_part(v, out); }

}  // namespace halvrin::mail
