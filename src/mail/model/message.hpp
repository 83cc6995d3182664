// The fetched-mail records: folders, message headers and full messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace halvrin::mail
