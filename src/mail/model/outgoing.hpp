// The records the pages send to compose, answer and search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace halvrin::mail
