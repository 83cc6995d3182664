// The list builders over a message parsed by GMime. They take GMime objects
// and are used by the message parser; callers that hold raw bytes use
// message.hpp instead.
#pragma once

#include "core/result.hpp"
#include "mail/model/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _InternetAddressList InternetAddressList;
typedef struct _GDateTime GDateTime;

namespace halvrin::mail {

// Address texts of an address header in header order; group members are
// listed in place of their group, group names dropped; entries without an
// address left out.
std::vector<std::string> address_strings(InternetAddressList* list);
// The same for a header made of groups.
std::vector<std::string> group_address_strings(InternetAddressList* list);
// The first address text of a header, or the empty text.
std::string first_address(InternetAddressList* list);

// "YYYY-MM-DDTHH:MM:SS" in the date's own offset, then "Z" for offset zero or
// "+HH:MM"/"-HH:MM"; nothing without a date.
std::optional<std::string> date_text(GDateTime* dt);

// "{type}/{subtype}", the type alone without a subtype, and
// "application/octet-stream" for a part without Content-Type.
std::string attachment_mime_type(GMimeObject* part);
inline std::string part_mime_type(GMimeObject* part) { return attachment_mime_type(part); }

// The Attachment record of one attachment part at `position` (from 0) of
// the attachment list: file name from Content-Disposition "filename", else
// Content-Type "name", else "anhang"; type, decoded size, Content-ID, inline.
Attachment attachment_file_name(GMimeObject* part, std::size_t position);

// One Attachment for each attachment part, part ids "0", "1", ...
std::vector<Attachment> attachment_list(GMimeMessage* message);

// The decoded bytes of the attachment at `index` of attachment_list's order
// ("attachment index out of range" beyond it).
Result<std::string> attachment_by_index(GMimeMessage* message, std::size_t index);

// A CalendarPart for a text/calendar part with text contents, with its
// position in the flat list of all parts as partId.
std::optional<CalendarPart> calendar_part_info(std::size_t index, GMimeObject* part);
// Every calendar part of the message in part order.
std::vector<CalendarPart> calendar_part_list(GMimeMessage* message);

// The same builders under the names the message parser's callers use.
inline std::vector<std::string> collect_address_strings(InternetAddressList* list) { return address_strings(list); }
inline std::vector<std::string> collect_group_address_strings(InternetAddressList* list) {
    return group_address_strings(list);
}
inline std::vector<Attachment> collect_attachments(GMimeMessage* message) { return attachment_list(message); }
inline std::vector<CalendarPart> collect_calendar_parts(GMimeMessage* message) { return calendar_part_list(message); }

}  // namespace halvrin::mail
