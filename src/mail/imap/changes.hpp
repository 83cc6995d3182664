// Changing messages on the server: flags, copy, move, removal, append.
// Flag names are the application's ("seen", "flagged", …) or IMAP flags and
// keywords; anything that is not an IMAP atom is refused before anything is
// sent ("invalid flag name {}").
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/session.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// "UID STORE failed: {}". Nothing is sent for no UIDs or no flags.
rt::Task<Status> imap_store_flags(ImapSession& s, std::string_view folder, std::span<const std::uint32_t> uids,
                                  const std::vector<std::string>& flags, bool add);

// The new UIDs from COPYUID (empty when the server does not report them).
// "UID COPY failed: {}".
rt::Task<Result<std::vector<std::uint32_t>>> imap_copy(ImapSession& s, std::string_view folder,
                                                       std::span<const std::uint32_t> uids,
                                                       std::string_view destination);

// UID MOVE; a server that answers BAD gets copy, \Deleted and removal by UID
// instead. "UID MOVE failed: {}" for NO.
rt::Task<Result<std::vector<std::uint32_t>>> imap_move(ImapSession& s, std::string_view folder,
                                                       std::span<const std::uint32_t> uids,
                                                       std::string_view destination);

// UID EXPUNGE of exactly these UIDs. When the server refuses it, a plain
// EXPUNGE is used only if that cannot remove anything else: the server lacks
// UIDPLUS and no other message of the folder carries \Deleted. Otherwise the
// refusal is reported ("UID EXPUNGE failed: {}") and the flags stay.
rt::Task<Status> imap_uid_expunge(ImapSession& s, std::string_view folder, std::span<const std::uint32_t> uids);

// "EXPUNGE failed: {}".
rt::Task<Status> imap_expunge(ImapSession& s, std::string_view folder);

// The new message's UID when the server reports APPENDUID. "APPEND failed:
// {}"; "server rejected literal: {}" when refused before the bytes.
rt::Task<Result<std::optional<std::uint32_t>>> imap_append(ImapSession& s, std::string_view folder,
                                                           std::string_view message,
                                                           const std::vector<std::string>& flags);

}  // namespace halvrin::mail
