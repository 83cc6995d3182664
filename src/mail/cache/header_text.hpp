// Reading a cached header's stored text quickly.
//
// Every header the cache holds was written by serialize_message_header:
// compact JSON, the members in declaration order, strings escaped only where
// they must be. The general JSON reader spends most of a page's time on
// these texts, so this reader takes exactly that layout in one pass and
// gives up (none) at the first byte it does not expect: the caller then
// reads the text with the general reader, which decides and words any error.
// Whatever it accepts, it reads to the same value as the general reader.
#pragma once

#include "mail/model/message.hpp"

#include <optional>
#include <string_view>

namespace halvrin::mail::cache {

std::optional<MessageHeader> read_compact_header(std::string_view text);
// The same into a header the caller holds (a page's rows are read in place
// instead of moved three times each): false when it gives up, `out` then
// partly written.
bool read_compact_header(std::string_view text, MessageHeader& out);
// Whether read_compact_header takes the text, without reading it into a
// header: the stored text can then stand for the header as it is.
bool is_compact_header(std::string_view text);

}  // namespace halvrin::mail::cache
