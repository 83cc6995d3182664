// Readers for the answers to the mailbox-level IMAP commands: LIST, STATUS,
// CAPABILITY, SEARCH, the untagged responses of SELECT, and the COPYUID and
// APPENDUID response codes. Pure functions over response texts; a response
// that does not fit gives an absent value or an empty list, never an error.
#pragma once

#include "mail/model/records.hpp"
#include "mail/imap/wire/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// The start of an untagged response: "* ", a number when one comes first
// ("* 5 FETCH", "* 3 EXISTS"), then the keyword. Words end at a blank and
// are read on the first line only.
struct UntaggedHead {
    UntaggedKind kind = UntaggedKind::other;  // by the keyword, ASCII case ignored
    std::optional<std::uint32_t> number;      // none when absent or beyond 32 bits
    std::string_view keyword;
    std::string_view rest;  // what follows the keyword and its blank, to the end of the text
};
UntaggedHead read_untagged_head(std::string_view text) noexcept;

// The kind of an untagged response text (read_untagged_head); `other` for
// anything else.
UntaggedKind untagged_kind(std::string_view text) noexcept;

// A LIST response as a Folder: name and delimiter as the server wrote them
// (quotes removed, no decoding: the name goes back to the server exactly so),
// attributes in server order, the special-use role from an attribute, the
// name INBOX or a well-known folder name (compared in its decoded form, so
// "Entw&APw-rfe" is a drafts folder); counts 0.
std::optional<Folder> parse_list_response(std::string_view text);
// The same for a response as read, where the server may have sent the
// mailbox name as a literal (Dovecot does so for names full of quotes or
// backslashes): the name is then the literal's bytes, exactly.
std::optional<Folder> parse_list_response(const ImapResponse& response);

// False when an attribute equals \Noselect (ASCII case-insensitive).
bool is_selectable_folder(const Folder& folder);
// The same test under the name the folder listing uses.
bool folder_is_selectable(const Folder& folder);

// inbox 0, sent 1, drafts 2, archive 3, junk 4, trash 5, flagged 6, all 7,
// anything else or none 8.
int special_use_rank(const std::optional<std::string>& role);

// The role the first special-use attribute names (\Sent gives "sent"; the
// backslashes and the case of the attribute do not matter), or none.
std::optional<std::string> attribute_role(const std::vector<std::string>& attributes);

// The text after the last "." or "/" of a mailbox name.
std::string_view last_name_segment(std::string_view name) noexcept;

// The special-use role of a lower-cased last name segment ("papierkorb" →
// "trash"), or none.
std::optional<std::string> well_known_folder_role(std::string_view lowered_segment);

// "* STATUS name (MESSAGES n UNSEEN m)".
std::optional<MailboxStatus> parse_status_response(std::string_view text);
// The same for a response as read, with a mailbox name sent as a literal
// (the name is the literal's bytes, the counts follow it).
std::optional<MailboxStatus> parse_status_response(const ImapResponse& response);

// Upper-cased capability names of a CAPABILITY response or response code.
std::vector<std::string> parse_capability_response(std::string_view text);

// The UIDs of a SEARCH response.
std::vector<std::uint32_t> parse_search_response(std::string_view text);

// Everything the untagged responses of one SELECT report, in arrival order.
SelectInfo parse_select_response(std::span<const std::string> texts);
// The same over the untagged responses as read (their texts).
SelectInfo parse_select_response(std::span<const ImapResponse> responses);

// Destination UIDs of a COPYUID response code; empty when there is none.
std::vector<std::uint32_t> parse_copyuid(std::string_view text);

// The UID of an APPENDUID response code.
std::optional<std::uint32_t> parse_appenduid(std::string_view text);

}  // namespace halvrin::mail
