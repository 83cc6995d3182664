// Messages as the pages see them: the summary header of a message list, the
// full body of an opened message with its attachments and calendar parts,
// and the bytes of one attachment. MIME work is done by GMime; this layer
// decides which parser result fills which field, with which defaults.
#pragma once

#include "core/result.hpp"
#include "mail/model/records.hpp"
#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// The record of an answer to the header FETCH (UID, FLAGS, RFC822.SIZE and
// the header fields in its first body section with data) as a
// MessageHeader, the fields decoded as GMime decodes them; nothing without a
// UID. The header block is read where it lies, in the response.
std::optional<MessageHeader> parse_fetch_headers(const FetchRecord& fetch);
// The same from the response (read_fetch first); nothing when it is no FETCH.
std::optional<MessageHeader> parse_fetch_headers(const ImapResponse& response);

// A raw message (RFC 822 bytes) as a MessageBody. `size` is the server's
// RFC822.SIZE; without it the raw length is used. The text and the HTML hold
// every text part of the body in order, a multipart/alternative counting once
// (a later part in the other form converted), and the content of a multipart
// that could not be split. Fails only with "could not parse message".
Result<MessageBody> parse_message(std::uint32_t uid, std::string_view raw, const MessageFlags& flags,
                                  std::optional<std::uint32_t> size);

// The decoded bytes of the attachment at `index` of the same attachment list
// that parse_message numbers ("attachment index out of range" beyond it).
Result<std::string> attachment_by_index(std::string_view raw, std::size_t index);
// The same by a part id text as the pages send it ("unknown attachment part id {}").
Result<std::string> attachment_by_part_id(std::string_view raw, std::string_view part_id);
// The decoded bytes of the first part whose Content-ID matches, brackets
// ignored, case-sensitive ("no part with content-id {}").
Result<std::string> attachment_by_content_id(std::string_view raw, std::string_view content_id);

// One address entry: "{name} <{address}>" with a non-empty display name,
// else the bare address; nothing for an entry without an address.
std::optional<std::string> format_address(const std::optional<std::string>& name,
                                          const std::optional<std::string>& address);

// The method passed in, else the value of the first "METHOD:" line of the
// calendar text (trimmed, upper-cased), else nothing.
std::optional<std::string> calendar_method(const std::optional<std::string>& method, std::string_view ics);
// "PUBLISH".
std::string default_calendar_method();

}  // namespace halvrin::mail
