// The server's namespaces (RFC 2342) and what they decide about a mailbox:
// whether it is one of the person's own, another user's or a shared one.
//
// A colleague's "Trash" or a shared "Sent" is never one of the person's own
// special folders, whatever its name or attributes say: roles are kept only
// for the person's own mailboxes, and the Trash, Sent and Drafts lookups
// search only those.
#pragma once

#include "mail/imap/wire/types.hpp"
#include "mail/model/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// The three lists of a NAMESPACE answer: each NIL or a parenthesised list of
// (prefix delimiter [extensions]) entries, prefixes as quoted strings or
// literals (from the response's literals). None when the answer does not
// read so. At most kMaxNamespacesPerKind entries of each kind are kept.
inline constexpr std::size_t kMaxNamespacesPerKind = 32;
std::optional<Namespaces> parse_namespace_response(const ImapResponse& response);
std::optional<Namespaces> parse_namespace_response(std::string_view text);

enum class NamespaceKind { personal, other_users, shared };

// The namespace a listed mailbox name lies in: the one with the longest
// prefix the name begins with (a name equal to a prefix without its trailing
// delimiter counts too; the leading "INBOX" of a prefix in any case). INBOX
// itself, and a name no prefix matches, are the person's own.
NamespaceKind namespace_of(std::string_view name, const Namespaces& namespaces);

// The listed name of the person's own folder `name` ("Trash" in the first
// personal namespace, "INBOX.Trash" where that one is "INBOX."), for a
// folder the server does not list yet.
std::string personal_folder_name(const Namespaces& namespaces, std::string_view name);

// Drops the roles of the folders outside the person's own namespaces.
void keep_personal_roles(std::vector<Folder>& folders, const Namespaces& namespaces);

}  // namespace halvrin::mail
