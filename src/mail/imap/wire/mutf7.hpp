// Modified UTF-7, the form in which mailbox names with characters outside
// printable ASCII travel to and from the server (this client never enables
// UTF-8 mailbox names).
//
// Every command sends a mailbox name by one rule (imap_mailbox_wire in
// imap/select.hpp): a name as the server lists it goes unchanged, a name as
// people read it is encoded with mutf7_encode. The decoded form is for
// people and for comparing names: folder roles, the folder order and the
// IDLE poll's watched folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// UTF-8 name to modified UTF-7: printable ASCII stays (except "&", which
// becomes "&-"); every other run becomes "&" + modified Base64 of its UTF-16
// code units + "-". Invalid UTF-8 bytes are carried as U+FFFD.
std::string mutf7_encode(std::string_view utf8_name);

// Modified UTF-7 name to UTF-8, or none when the text is not well-formed
// modified UTF-7 (8-bit bytes, a bad Base64 run, an unpaired surrogate), in
// which case the caller keeps the name as the server sent it.
std::optional<std::string> mutf7_decode(std::string_view name);

// The name as people read it: mutf7_decode's result, or the name unchanged
// when it is not modified UTF-7 (a server that lists raw UTF-8 or a bare "&").
std::string mailbox_display_name(std::string_view name);

}  // namespace halvrin::mail
