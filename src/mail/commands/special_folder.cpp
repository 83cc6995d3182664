/*
 * Finds the folder that plays a role such as Sent or Drafts. find_special_folder lists the
 * mailboxes and passes folders and namespaces to choose_special_folder, which tries ever weaker
 * evidence among the personal folders and falls back to a constructed name. So only a failed
 * listing is an error.
 */
#include "mail/commands/special_folder.hpp"

#include "mail/imap/folders.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/namespaces.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <vector>

namespace halvrin::mail {
namespace {

// The name inside its personal namespace: "INBOX.Trash" read as "Trash"
// where that namespace is "INBOX.".
std::string_view without_personal_prefix(std::string_view name, const Namespaces& ns) {
    for (const Namespace& p : ns.personal) {
        // The name must be longer than the prefix, so a folder named exactly like it is kept whole
        // and not reduced to nothing.
        if (!p.prefix.empty() && name.size() > p.prefix.size() &&
            ascii_iequals(name.substr(0, p.prefix.size()), p.prefix)) {
            return name.substr(p.prefix.size());
        }
    }
    return name;
}

}  // namespace

std::string choose_special_folder(std::vector<Folder> folders, const Namespaces& ns, std::string_view special_use,
                                  std::string_view name) {
    std::vector<Folder> own;
    for (auto& f : folders) {
        if (namespace_of(f.name, ns) == NamespaceKind::personal) own.push_back(std::move(f));
    }
    // Sorting first means that, among several matches, the choice does not follow the server's
    // listing order.
    sort_folders(own);
    // A folder the server marks for the role before one whose name suggests it.
    for (auto& f : own) {
        if (attribute_role(f.attributes) == special_use) return std::move(f.name);
    }
    // A separate pass, so that a weaker match early in the list cannot win over a marked folder
    // further down.
    for (auto& f : own) {
        if (f.special_use && *f.special_use == special_use) return std::move(f.name);
    }
    for (auto& f : own) {
        if (ascii_iequals(mailbox_display_name(without_personal_prefix(f.name, ns)), name)) return std::move(f.name);
    }
    // The list held no match, so callers may receive the name of a folder that does not exist yet.
    return personal_folder_name(ns, name);
}

rt::Task<Result<std::string>> find_special_folder(ImapSession& s, std::string_view special_use, std::string_view name) {
    auto listed = co_await imap_list_mailboxes(s);
    if (!listed) co_return fail(std::move(listed).error());
    co_return choose_special_folder(std::move(listed->folders), listed->namespaces, special_use, name);
}

}  // namespace halvrin::mail
