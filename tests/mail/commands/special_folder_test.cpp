// The person's special folders from LIST and NAMESPACE answers as the test
// servers give them: roles only for the person's own folders, and the
// Trash, Sent and Drafts lookups never landing in a colleague's or a shared
// folder of the same name.
#include "mail/commands/special_folder.hpp"

#include "mail/imap/folders.hpp"
#include "mail/imap/wire/namespaces.hpp"
#include "mail/imap/wire/responses.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace halvrin::mail {
namespace {

// Feeds raw LIST and NAMESPACE lines through the parsers, then checks which folders keep a role
// and which names the lookups return. Each table row is one server layout with its expected
// outcome. `parsed` builds a new folder vector on every call, so `keep_personal_roles`, which
// edits its vector in place, cannot influence the lookups that follow. The second test leaves
// roles out altogether and looks only at matching by the fallback name.
struct Layout {
    const char* name;
    std::vector<std::string> list;  // LIST answers in the server's order
    std::string namespace_line;     // empty: the server offers no NAMESPACE
    // Every listed folder's role after the namespaces had their say ("-": none).
    std::map<std::string, std::string> roles;
    // A lookup returns a name even when no such folder is listed: the first layout expects
    // "INBOX.Trash", which is the personal prefix plus the fallback name, and the last expects
    // "Drafts".
    std::string trash, sent, drafts;  // what the lookups choose
};

// Each parse result is dereferenced unchecked, so every line must be a valid LIST response. The
// output keeps the input order.
std::vector<Folder> parsed(const std::vector<std::string>& lines) {
    std::vector<Folder> out;
    for (const auto& l : lines) out.push_back(*parse_list_response(l));
    return out;
}

TEST(SpecialFolders, OnlyThePersonsOwnFoldersHaveRolesAndAreChosen) {
    const Layout layouts[] = {
        {"Cyrus, Debian's layout: no Trash of the person's own",
         {R"(* LIST (\HasChildren) "." INBOX)", R"(* LIST (\HasNoChildren) "." INBOX.Sent)",
          R"(* LIST (\HasNoChildren) "." INBOX.Entw&APw-rfe)", R"(* LIST (\HasNoChildren) "." user.bob.Sent)",
          R"(* LIST (\HasNoChildren) "." user.bob.Trash)", R"(* LIST (\HasChildren) "." Abteilung)",
          R"(* LIST (\HasNoChildren) "." Abteilung.Papierkorb)", R"(* LIST (\HasNoChildren) "." Sent)",
          R"(* LIST (\HasNoChildren) "." Trash)"},
         R"(* NAMESPACE (("INBOX." ".")) (("user." ".")) (("" ".")))",
         {{"INBOX", "inbox"}, {"INBOX.Sent", "sent"}, {"INBOX.Entw&APw-rfe", "drafts"}, {"user.bob.Sent", "-"},
          {"user.bob.Trash", "-"}, {"Abteilung", "-"}, {"Abteilung.Papierkorb", "-"}, {"Sent", "-"}, {"Trash", "-"}},
         "INBOX.Trash", "INBOX.Sent", "INBOX.Entw&APw-rfe"},
        {"Cyrus's own defaults: a marked Sent before one named so",
         {R"(* LIST (\HasNoChildren) "/" INBOX)", R"(* LIST (\HasNoChildren) "/" Sent)",
          R"(* LIST (\HasNoChildren \Sent) "/" Versendet)", R"(* LIST (\HasNoChildren) "/" Trash)",
          R"(* LIST (\HasNoChildren) "/" "Other Users/bob/Sent")", R"(* LIST (\HasNoChildren) "/" "Other Users/bob/Trash")",
          R"(* LIST (\HasNoChildren) "/" "Shared Folders/Drafts")", R"(* LIST (\HasNoChildren) "/" "Shared Folders/Trash")"},
         R"(* NAMESPACE (("" "/")) (("Other Users/" "/")) (("Shared Folders/" "/")))",
         {{"INBOX", "inbox"}, {"Sent", "sent"}, {"Versendet", "sent"}, {"Trash", "trash"},
          {"Other Users/bob/Sent", "-"}, {"Other Users/bob/Trash", "-"}, {"Shared Folders/Drafts", "-"},
          {"Shared Folders/Trash", "-"}},
         "Trash", "Versendet", "Drafts"},
        {"Dovecot: a colleague's marked Trash is still not the person's",
         {R"(* LIST (\HasNoChildren) "/" INBOX)", R"(* LIST (\HasNoChildren \Drafts) "/" Drafts)",
          R"(* LIST (\HasNoChildren \Sent) "/" Sent)", R"(* LIST (\HasNoChildren \Trash) "/" Trash)",
          R"(* LIST (\Noselect \HasChildren) "/" shared)", R"(* LIST (\HasNoChildren \Trash) "/" shared/bob/Trash)",
          R"(* LIST (\HasNoChildren \Sent) "/" shared/bob/Sent)"},
         R"(* NAMESPACE (("" "/")) (("shared/" "/")) NIL)",
         {{"INBOX", "inbox"}, {"Drafts", "drafts"}, {"Sent", "sent"}, {"Trash", "trash"}, {"shared", "-"},
          {"shared/bob/Trash", "-"}, {"shared/bob/Sent", "-"}},
         "Trash", "Sent", "Drafts"},
        {"no NAMESPACE: every folder the person's own; the spelling as listed",
         {R"(* LIST (\HasNoChildren) "/" INBOX)", R"(* LIST (\HasNoChildren) "/" TRASH)",
          R"(* LIST (\HasNoChildren \Trash) "/" Papierkorb)", R"(* LIST (\HasNoChildren) "/" gesendet)"},
         "",
         {{"INBOX", "inbox"}, {"TRASH", "trash"}, {"Papierkorb", "trash"}, {"gesendet", "sent"}},
         "Papierkorb", "gesendet", "Drafts"},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        // An empty line stands for a server without NAMESPACE and gives default namespaces. Any
        // other line must parse, as the result is dereferenced unchecked.
        const Namespaces ns = l.namespace_line.empty() ? Namespaces{} : *parse_namespace_response(l.namespace_line);
        auto folders = parsed(l.list);
        // Must run before the roles are read below, since it removes the roles of other people's
        // and shared folders in this vector.
        keep_personal_roles(folders, ns);
        std::map<std::string, std::string> roles;
        // A folder without a role is entered as "-", so the comparison also fails when a folder is
        // missing or wrongly has a role.
        for (const auto& f : folders) roles[f.name] = f.special_use.value_or("-");
        EXPECT_EQ(roles, l.roles);
        // The list is parsed again instead of passing `folders`, so the lookup sees roles that
        // were not filtered beforehand. It has to rule out "shared/bob/Trash" by the namespaces
        // itself, although that folder carries the \Trash mark.
        EXPECT_EQ(choose_special_folder(parsed(l.list), ns, "trash", "Trash"), l.trash);
        EXPECT_EQ(choose_special_folder(parsed(l.list), ns, "sent", "Sent"), l.sent);
        EXPECT_EQ(choose_special_folder(parsed(l.list), ns, "drafts", "Drafts"), l.drafts);
    }
}

// The fallback name matches a folder inside the person's namespace, as
// the server spells it, when no role decides.
TEST(SpecialFolders, FallbackNameInsideThePersonalNamespace) {
    // The personal prefix is "INBOX." and the empty prefix is the shared one, so a top-level
    // "Outbox" is not the person's own here.
    const Namespaces debian = *parse_namespace_response(R"(* NAMESPACE (("INBOX." ".")) (("user." ".")) (("" ".")))");
    const auto folders = parsed({R"(* LIST () "." INBOX)", R"(* LIST () "." INBOX.Outbox)", R"(* LIST () "." Outbox)"});
    // The name asked for is "OUTBOX" but the answer is spelled "Outbox", so the match ignores case
    // and returns the server's spelling with its prefix.
    EXPECT_EQ(choose_special_folder(folders, debian, "outbox", "OUTBOX"), "INBOX.Outbox");
    // With no namespaces there is no prefix to put before the name, so the same list now yields
    // the top-level folder and not the one under INBOX.
    EXPECT_EQ(choose_special_folder(folders, Namespaces{}, "outbox", "OUTBOX"), "Outbox");
}

}  // namespace
}  // namespace halvrin::mail
